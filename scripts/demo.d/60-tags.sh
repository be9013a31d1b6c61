# Memory tags in the simulated reader's field: SRIX4K, AT88RF020, at080.
# Sourced by scripts/demo.sh, which defines the vktl function.
echo "== SRIX4K, AT88RF020 and at080 tags"
vktl srix4k uid
vktl srix4k write 9 CAFEBABE
vktl srix4k read 9
vktl at88rf020 uid
echo "(the AT88RF020 takes writes only after its password: the first write is refused)"
vktl at88rf020 write 3 0011223344556677
vktl at88rf020 write 3 0011223344556677 --password 4154383852463230
vktl --json at88rf020 read 3
vktl at080 uid
vktl at080 write 4 000102030405060708090A0B0C0D0E0F --key 0:FFFFFFFF
vktl at080 read 4
