# The wire trace: every exchange as it went over the line, decoded, with key
# bytes hidden. Sourced by scripts/demo.sh, which defines the vktl function.
echo "== Trace"
echo "\$ VKTL_TRACE=stderr vktl mf read 4 --key A:FFFFFFFFFFFF   (its authentication only)"
VKTL_TRACE=stderr "$build/vktl" --device "$dev" mf read 4 --key A:FFFFFFFFFFFF 2>&1 >/dev/null |
  grep -A6 "cmd=5F" | cut -d' ' -f2-
echo
echo "(a wrong key: the card refuses it, the reader answers status 5)"
vktl mf read 4 --key A:000000000000
