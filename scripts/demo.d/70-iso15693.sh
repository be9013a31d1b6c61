# Vicinity tags of the simulated reader: three ISO 15693 tags and two I-CODE1
# tags. Sourced by scripts/demo.sh, which defines the vktl function.
echo "== ISO 15693 and I-CODE1 tags"
vktl inventory
vktl inventory --afi 0x07
vktl v info E00401092E9123A4
vktl v write E00401092E9123A4 4 48454C4C4F212121 --verify
echo "(locking a block cannot be undone: it takes --force)"
vktl v lock E00401092E9123A4 5
vktl v lock E00401092E9123A4 5 --force
vktl v read E00401092E9123A4 4 2 --security
echo "(block 5 is locked now: the tag refuses the write with ISO 15693 error 0x12)"
vktl v write E00401092E9123A4 5 00000000
vktl v dsfid write E00401092E9123A4 0x20
vktl --json v info E00401092E9123A4
vktl v eas alarm E00401092E9123A4
vktl icode inventory
echo "(write block 6 only in slot 1's tag: mask bit 1)"
vktl icode write 6 CAFEBABE --mask 02
vktl icode read 6 1
