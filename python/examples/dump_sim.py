import vktl
with vktl.sim.Simulator() as sim, vktl.Reader.open(sim.path) as reader:
    dump = reader.mifare.dump()
dump.save("card.bin")
print(f"card {dump.uid.hex().upper()}: {len(dump.image)} bytes in card.bin")
