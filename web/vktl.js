// vktl.js: a web page's side of `vktl serve`, the local bridge to a VKTL
// card reader. No dependencies; an ES module for current browsers.
//
//   import { connect } from "http://127.0.0.1:47811/vktl.js";
//   const reader = await connect();
//   await reader.open();
//   reader.addEventListener("card", (e) => console.log(e.detail.uid));
//
// Every method returns a promise that settles with the bridge's answer, or
// rejects with a BridgeError carrying its kind ("busy", "forbidden",
// "refused", ...), the reader's code where there is one, and its words.

export const DEFAULT_URL = "ws://127.0.0.1:47811/";

export class BridgeError extends Error {
  constructor(error) {
    super(error.message || "the bridge refused");
    this.name = "BridgeError";
    this.kind = error.kind || "refused";
    this.code = error.code ?? null;
    this.step = error.step || null;
  }
}

export class Reader extends EventTarget {
  #ws;
  #next = 1;
  #waiting = new Map();

  constructor(ws) {
    super();
    this.#ws = ws;
    ws.addEventListener("message", (m) => this.#receive(m.data));
    ws.addEventListener("close", (e) => {
      for (const { reject } of this.#waiting.values())
        reject(new BridgeError({ kind: "closed", message: "the bridge closed the connection" + (e.reason ? ": " + e.reason : "") }));
      this.#waiting.clear();
      this.dispatchEvent(new CustomEvent("close", { detail: { code: e.code, reason: e.reason } }));
    });
  }

  #receive(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (m.event) {
      // "card" (arrived), "removed", or "error" (the reader failed a look at the field)
      this.dispatchEvent(new CustomEvent(m.event, { detail: m.card ?? m.error }));
      return;
    }
    const pending = this.#waiting.get(m.id);
    if (!pending) return;
    this.#waiting.delete(m.id);
    if (m.error) pending.reject(new BridgeError(m.error));
    else pending.resolve(m.result);
  }

  // One request; most pages use the methods below.
  call(method, params = {}) {
    const id = this.#next++;
    return new Promise((resolve, reject) => {
      this.#waiting.set(id, { resolve, reject });
      this.#ws.send(JSON.stringify({ id, method, params }));
    });
  }

  hello() { return this.call("hello"); }
  list() { return this.call("list"); }
  // Takes the reader for this page; card events follow until close().
  open() { return this.call("open"); }
  close() { return this.call("close"); }
  // What is in the field now: { cards: [{ family, kind, uid, ... }] }.
  cards() { return this.call("card"); }
  // The first card to be in the field, within timeoutMs.
  async waitForCard(timeoutMs = 30000) { return (await this.call("wait_card", { timeout_ms: timeoutMs })).card; }
  // keys: ["A:FFFFFFFFFFFF", "B:...", or a bare hex key tried as A then B]
  readBlock(block, keys) { return this.call("mifare.read", { block, keys }); }
  writeBlock(block, data, keys) { return this.call("mifare.write", { block, data, keys }); }
  // Which sectors opened with which of the keys, with their blocks.
  sectors(keys) { return this.call("mifare.sectors", { keys }); }
  // ISO 14443-4 type A: activates the card and sends each APDU (hex).
  async apdu(...apdus) { return (await this.call("apdu", { apdus })).responses; }
  async inventory() { return (await this.call("iso15693.inventory")).tags; }
  async readBlocks(uid, first, count) { return (await this.call("iso15693.read", { uid, first, count })).blocks; }

  disconnect() { this.#ws.close(); }
}

// Opens a connection to the bridge. The page's origin must be among those
// the user gave `vktl serve --allow-origin`; otherwise the bridge refuses
// the connection and this rejects.
export function connect(url = DEFAULT_URL) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.addEventListener("open", () => resolve(new Reader(ws)), { once: true });
    ws.addEventListener("error", () => reject(new BridgeError({
      kind: "unreachable",
      message: "no bridge at " + url + " let this page in: is `vktl serve` running, with --allow-origin " + location.origin + "?",
    })), { once: true });
  });
}
