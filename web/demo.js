// The demo page's script (demo.html); served by vktl serve --demo.
import { connect } from "/vktl.js";

const $ = (id) => document.getElementById(id);
let reader = null;

function showCard(card) {
  $("card").textContent = card ? `${card.kind} · UID ${card.uid}` + (card.sak !== undefined ? ` · SAK 0x${card.sak.toString(16).padStart(2, "0").toUpperCase()}` : "") : "no card";
  $("card").className = "state " + (card ? "ok" : "muted");
  $("card").dataset.uid = card ? card.uid : "";
  $("read").disabled = !card || card.family !== "type-a";
}

function sectorBox(s) {
  const div = document.createElement("div");
  div.className = "sector " + (s.opened ? s.key.type : "closed");
  div.dataset.sector = s.sector;
  const h = document.createElement("h3");
  h.textContent = `Sector ${s.sector}: ` + (s.opened ? `key ${s.key.type} (key ${s.key.index + 1} of the list)` : "not opened");
  div.append(h);
  for (const b of s.blocks || []) {
    const line = document.createElement("div");
    line.className = "hex";
    line.dataset.block = b.block;
    line.textContent = `${String(b.block).padStart(3)}  ` +
      (b.trailer ? `trailer, access bits ${b.access_bits}` : b.data + (b.value !== undefined ? `  value ${b.value}` : ""));
    div.append(line);
  }
  return div;
}

$("read").addEventListener("click", async () => {
  const keys = $("keys").value.split(/\s+/).filter(Boolean);
  if (!keys.length) { $("status").textContent = "give at least one key"; return; }
  $("status").textContent = "reading…";
  try {
    const r = await reader.sectors(keys);
    $("sectors").replaceChildren(...r.sectors.map(sectorBox));
    $("status").textContent = `${r.sectors.filter((s) => s.opened).length} of ${r.sectors.length} sectors opened`;
  } catch (e) {
    $("status").textContent = e.message;
  }
});

try {
  reader = await connect(`ws://${location.host}/`);
  const hello = await reader.hello();
  await reader.open();
  $("bridge").textContent = `connected (vktl ${hello.version}${hello.may_write ? ", may write" : ", read only"})`;
  $("bridge").className = "state ok";
  reader.addEventListener("card", (e) => showCard(e.detail));
  reader.addEventListener("removed", () => { showCard(null); $("sectors").replaceChildren(); });
  reader.addEventListener("close", () => { $("bridge").textContent = "disconnected"; $("bridge").className = "state bad"; });
  const now = await reader.cards();
  showCard(now.cards[0] || null);
} catch (e) {
  $("bridge").textContent = e.message;
  $("bridge").className = "state bad";
}
