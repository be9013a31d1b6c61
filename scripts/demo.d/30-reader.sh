# Buzzer and LED display, host and reader DES, and the terminal's LCD,
# keypad, lines, card slot and memories. Sourced by scripts/demo.sh, which
# defines the vktl function.
echo "== Buzzer and LED display"
vktl beep 150
vktl display 12.34
vktl display 7 --point 0
vktl display-digits 0F0F0F0F01820304
vktl brightness 200
echo "(a number above 9999 is refused)"
vktl display 10000
echo "== DES"
vktl des encrypt --key 133457799BBCDFF1 0123456789ABCDEF
vktl des decrypt --key 133457799BBCDFF1 85E813540F0AB405
vktl des encrypt --key 0123456789ABCDEF 616263
vktl reader-des 0123456789ABCDEF
echo "== Terminal"
vktl lcd clear
vktl lcd "HELLO, TERMINAL"
vktl lcd --line 2 --col 4 "PIN ****"
vktl key
vktl --json key
vktl io in
vktl io out 0x03
vktl slot check
vktl slot open
vktl memory fm24c16 write 2000 48656C6C6F2C2046524D
vktl memory fm24c16 read 2000 10
demo_blob=$(mktemp)
head -c 200 /dev/urandom >"$demo_blob"
echo "(200 bytes go to the flash in four calls of at most 64 bytes)"
vktl memory at45db161b write 0x1000 --in "$demo_blob"
vktl --json memory at45db161b read 0x1000 8
rm -f "$demo_blob"
