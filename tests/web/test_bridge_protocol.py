"""vktl serve from a plain WebSocket client: who may connect, what the
protocol refuses, and what it never sends back."""
from __future__ import annotations

import asyncio
import json
import socket
import time

import pytest

from conftest import bridge

websockets = pytest.importorskip("websockets", reason="python3-websockets is missing (apt-get install python3-websockets)")

PAGE = "http://localhost:3000"
WRITER = "https://pos.example"
KEY = "FFFFFFFFFFFF"


class Client:
    def __init__(self, ws) -> None:
        self.ws = ws
        self.next = 1
        self.events: list[dict] = []
        self.seen: list[str] = []  # every message, as text

    async def recv(self, timeout: float = 5) -> dict:
        text = await asyncio.wait_for(self.ws.recv(), timeout)
        self.seen.append(text)
        return json.loads(text)

    async def call(self, method: str, params: dict | None = None) -> dict:
        i = self.next
        self.next += 1
        await self.ws.send(json.dumps({"id": i, "method": method, "params": params or {}}))
        while True:
            m = await self.recv(10)
            if m.get("id") == i:
                return m
            self.events.append(m)

    async def event(self, kind: str, timeout: float = 5) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e.get("event") == kind:
                    self.events.remove(e)
                    return e
            m = await self.recv(max(0.05, deadline - time.monotonic()))
            if "event" in m:
                self.events.append(m)


def connect(b, origin: str = PAGE, **kw):
    return websockets.connect(b.url, origin=origin, **kw)


def run(coro):
    return asyncio.run(coro)


def handshake_status(b, headers: dict[str, str]) -> int:
    """The status line of a WebSocket upgrade sent with exactly these headers."""
    lines = ["GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="] + [f"{k}: {v}" for k, v in headers.items()]
    with socket.create_connection(("127.0.0.1", b.port), timeout=5) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return int(s.recv(4096).split(b" ")[1])


@pytest.mark.parametrize("headers, status", [
    ({"Host": "127.0.0.1:{port}", "Origin": PAGE}, 101),
    ({"Host": "localhost:{port}", "Origin": PAGE}, 101),
    ({"Host": "127.0.0.1:{port}", "Origin": "http://localhost:3001"}, 403),   # not allowed
    ({"Host": "127.0.0.1:{port}", "Origin": "null"}, 403),                    # a file or sandboxed page
    ({"Host": "127.0.0.1:{port}"}, 403),                                      # no origin at all
    ({"Host": "evil.example:{port}", "Origin": PAGE}, 403),                   # DNS rebinding
    ({"Host": "127.0.0.1:1", "Origin": PAGE}, 403),                           # another port's name
], ids=["allowed", "localhost", "other-origin", "null-origin", "no-origin", "rebinding-host", "wrong-port"])
def test_who_may_connect(sim, headers, status):
    with bridge(sim, "--allow-origin", PAGE) as b:
        filled = {k: v.format(port=b.port) for k, v in headers.items()}
        assert handshake_status(b, filled) == status


def test_bad_requests_are_answered_and_the_connection_goes_on(sim):
    async def go(b):
        async with connect(b) as ws:
            c = Client(ws)
            for text in ["{not json", "[1, 2]", json.dumps({"method": "hello"}), json.dumps({"id": 1})]:
                await ws.send(text)
                m = await c.recv()
                assert m["error"]["kind"] == "bad_request", text
            m = await c.call("no.such.method")
            assert m["error"]["kind"] == "unknown_method"
            m = await c.call("mifare.read", {"block": 4, "keys": [KEY]})
            assert m["error"]["kind"] == "not_open"
            assert (await c.call("open"))["result"]["opened"]
            for params in [{"block": 256, "keys": [KEY]}, {"block": "4", "keys": [KEY]}, {"block": 4, "keys": []},
                           {"block": 4, "keys": ["A:FFFF"]}]:
                m = await c.call("mifare.read", params)
                assert m["error"]["kind"] == "argument", params
            assert (await c.call("hello"))["result"]["origin"] == PAGE
    with bridge(sim, "--allow-origin", PAGE) as b:
        run(go(b))


def test_an_oversize_message_closes_the_connection(sim):
    async def go(b):
        async with connect(b, max_size=None) as ws:
            await ws.send(json.dumps({"id": 1, "method": "apdu", "params": {"apdus": ["00" * 40000]}}))
            with pytest.raises(websockets.exceptions.ConnectionClosed) as e:
                await asyncio.wait_for(ws.recv(), 5)
            assert e.value.code == 1009
    with bridge(sim, "--allow-origin", PAGE) as b:
        run(go(b))


def test_one_page_holds_the_reader_at_a_time(sim):
    async def go(b):
        async with connect(b) as first, connect(b) as second:
            one, two = Client(first), Client(second)
            assert (await one.call("open"))["result"]["opened"]
            m = await two.call("open")
            assert m["error"]["kind"] == "busy"
            assert (await two.call("list"))["result"]["readers"][0]["held"] is True
            await one.call("close")
            assert (await two.call("open"))["result"]["opened"]
            assert (await two.call("wait_card", {"timeout_ms": 3000}))["result"]["card"]["uid"]
        # A page that went away let the reader go.
        async with connect(b) as third:
            assert (await Client(third).call("open"))["result"]["opened"]
    with bridge(sim, "--allow-origin", PAGE) as b:
        run(go(b))


def test_writes_need_their_own_allowance(sim):
    data = "00112233445566778899AABBCCDDEEFF"

    async def go(b):
        async with connect(b, origin=PAGE) as ws:
            c = Client(ws)
            assert (await c.call("hello"))["result"]["may_write"] is False
            await c.call("open")
            m = await c.call("mifare.write", {"block": 4, "data": data, "keys": [KEY]})
            assert m["error"]["kind"] == "forbidden"
            assert (await c.call("mifare.read", {"block": 4, "keys": [KEY]}))["result"]["data"] != data
        async with connect(b, origin=WRITER) as ws:
            c = Client(ws)
            await c.call("open")
            m = await c.call("mifare.write", {"block": 3, "data": data, "keys": [KEY]})
            assert m["error"]["kind"] == "argument" and "trailer" in m["error"]["message"]
            assert "result" in await c.call("mifare.write", {"block": 4, "data": data, "keys": [KEY]})
            r = (await c.call("mifare.read", {"block": 4, "keys": ["B:000000000000", KEY]}))["result"]
            assert r["data"] == data and r["key"] == {"index": 1, "type": "A"}
    with bridge(sim, "--allow-origin", PAGE, "--allow-origin", WRITER, "--allow-write", WRITER) as b:
        run(go(b))


def test_cards_arrive_and_leave(sim):
    sim.control("remove all")

    async def go(b):
        async with connect(b) as ws:
            c = Client(ws)
            await c.call("open")
            waiting = asyncio.ensure_future(c.call("wait_card", {"timeout_ms": 10000}))
            await asyncio.sleep(0.3)
            assert not waiting.done()
            sim.control("insert mifare1k")
            card = (await waiting)["result"]["card"]
            assert card["kind"] == "MIFARE Classic 1K" and card["uid"] == "5A3C9E21" and card["atqa"] == "0004"
            assert (await c.event("card"))["card"]["uid"] == "5A3C9E21"
            sim.control("remove mifare1k")
            assert (await c.event("removed"))["card"]["uid"] == "5A3C9E21"
            m = await c.call("wait_card", {"timeout_ms": 200})
            assert m["error"]["kind"] == "timeout"
    with bridge(sim, "--allow-origin", PAGE) as b:
        run(go(b))


def test_keys_never_come_back(sim):
    async def go(b):
        async with connect(b) as ws:
            c = Client(ws)
            await c.call("open")
            r = (await c.call("mifare.sectors", {"keys": [KEY]}))["result"]
            assert len(r["sectors"]) == 16 and all(s["opened"] for s in r["sectors"])
            assert r["sectors"][0]["blocks"][3] == {"block": 3, "trailer": True, "access_bits": "FF078069"}
            await c.call("mifare.read", {"block": 7, "keys": [KEY]})
            await c.call("mifare.read", {"block": 4, "keys": ["A:A0A1A2A3A4A5"]})
            return c.seen
    with bridge(sim, "--allow-origin", PAGE) as b:
        seen = run(go(b))
        log = b.stop()
    for text in seen + [log]:
        assert KEY not in text.upper() and "A0A1A2A3A4A5" not in text.upper()


def test_an_idle_connection_is_closed(sim):
    async def go(b):
        async with connect(b) as ws:
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 5)
    with bridge(sim, "--allow-origin", PAGE, "--idle", "1") as b:
        run(go(b))


def test_apdu_and_vicinity_tags(sim):
    async def go(b):
        async with connect(b) as ws:
            c = Client(ws)
            await c.call("open")
            r = (await c.call("apdu", {"apdus": ["00A4040007A0000000031010"]}))["result"]
            assert r["responses"][0].endswith("9000")
            tags = (await c.call("iso15693.inventory"))["result"]["tags"]
            uid = tags[0]["uid"]
            assert uid.startswith("E0")
            blocks = (await c.call("iso15693.read", {"uid": uid, "first": 0, "count": 2}))["result"]["blocks"]
            assert [blk["block"] for blk in blocks] == [0, 1]
    with bridge(sim, "--allow-origin", PAGE) as b:
        run(go(b))
