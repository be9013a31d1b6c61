# CPU cards of the simulated reader: the type A card over T=CL, the type B
# card, a SAM and the contact card. Sourced by scripts/demo.sh, which defines
# the vktl function.
echo "== CPU cards, SAMs and the contact slot"
vktl ats
vktl apdu 00A4040007A0000000031010
echo "(one session: select the application, write its file, read it back, ask for a challenge)"
vktl apdu 00A4040007A0000000031010 00D6810004CAFEF00D 00B0810010 0084000008
vktl apdu 00A4040007A0000000039999
vktl ats --type-b
vktl apdu --type-b 00A4040007A0000002471001 00B0810010
vktl atr --slot sam1
vktl --json apdu --slot sam1 00A4040009A00000009953414D31 0084000004
vktl apdu --slot contact 00A4040007A0000000041010 00B0810010
