# MIFARE Classic card in the simulated reader's field, then its clock and port.
# Sourced by scripts/demo.sh, which defines the vktl function.
echo "== MIFARE Classic"
vktl card
vktl mf read 0
vktl mf write 4 48656C6C6F2C204D4946415245210000 --key A:FFFFFFFFFFFF
vktl mf read 4
vktl mf value init 5 100
vktl mf value dec 5 30
vktl --json mf value inc 5 5
vktl mf trailer 1
echo "(a trailer that would lock its sector for good is refused)"
vktl mf trailer 2 --access 0,0,0,0 --new-key-a FFFFFFFFFFFF --new-key-b FFFFFFFFFFFF
demo_dump=$(mktemp)
vktl mf dump -o "$demo_dump"
vktl mf write 4 00000000000000000000000000000000
vktl mf restore "$demo_dump"
vktl mf read 4
rm -f "$demo_dump"
echo "== Clock and I/O port"
vktl clock set 26010112000004
vktl clock get
vktl port set 0xA5
vktl port get
