-- Wireshark dissector for the vktl line trace (VKTL_TRACE=FILE.pcap, or
-- vktl-sim --trace FILE.pcap): link type DLT_USER0 (147), one record per
-- event of an exchange. The record layout is described in docs/trace.md.
--
--   wireshark -X lua_script:tools/wireshark/vktl.lua trace.pcap
--   tshark -X lua_script:tools/wireshark/vktl.lua -r trace.pcap -V
--
-- Or copy this file into ~/.local/lib/wireshark/plugins/.

local bit = bit32 or bit
local band, bxor, lshift, rshift = bit.band, bit.bxor, bit.lshift, bit.rshift

local vktl = Proto("vktl", "VKTL reader line")

local DLE, ETX = 0x10, 0x03

local directions = { [0] = "host to reader", [1] = "reader to host", [2] = "local" }
local events = {
  [1] = "purge", [2] = "wake", [3] = "awake", [4] = "request", [5] = "ack", [6] = "start",
  [7] = "noise", [8] = "go", [9] = "reply", [10] = "nak", [11] = "accept", [12] = "retry",
  [13] = "timeout", [14] = "result", [15] = "fault", [16] = "close", [17] = "stray", [18] = "resync",
}
local modes = { [0x00] = "XOR", [0x01] = "CRC-16", [0x81] = "CRC-8" }
local sides = { [0] = "host", [1] = "reader" }
local verdicts = { [0] = "not a frame", [1] = "good", [2] = "bad check", [3] = "malformed", [4] = "incomplete" }

local f = vktl.fields
f.version = ProtoField.uint8("vktl.version", "Record version")
f.direction = ProtoField.uint8("vktl.direction", "Direction", base.DEC, directions)
f.event = ProtoField.uint8("vktl.event", "Event", base.DEC, events)
f.check_mode = ProtoField.uint8("vktl.check_mode", "Check mode", base.HEX, modes)
f.handle = ProtoField.int32("vktl.handle", "Handle")
f.side = ProtoField.uint8("vktl.side", "Written by", base.DEC, sides)
f.masked = ProtoField.bool("vktl.masked", "Secret bytes hidden")
f.writer_verdict = ProtoField.uint8("vktl.writer_verdict", "Writer's verdict", base.DEC, verdicts)
f.code = ProtoField.int16("vktl.code", "Code")
f.name = ProtoField.string("vktl.name", "Name")
f.words = ProtoField.string("vktl.words", "Words")
f.line = ProtoField.bytes("vktl.line", "Line bytes")
f.byte = ProtoField.uint8("vktl.byte", "Byte", base.HEX)
f.seq = ProtoField.uint8("vktl.seq", "Sequence", base.HEX)
f.command = ProtoField.uint8("vktl.command", "Command", base.HEX)
f.status = ProtoField.uint8("vktl.status", "Status", base.HEX)
f.length = ProtoField.uint8("vktl.length", "Length")
f.data = ProtoField.string("vktl.data", "Data")
f.check = ProtoField.string("vktl.check", "Check code")
f.check_good = ProtoField.bool("vktl.check_good", "Check code good")
f.verdict = ProtoField.string("vktl.verdict", "Frame")
f.terminator = ProtoField.uint8("vktl.terminator", "Terminator", base.HEX)

local function hex(bytes, from, to, hidden)
  local s = {}
  for i = from, to do
    if hidden[i] then s[#s + 1] = "**" else s[#s + 1] = string.format("%02X", bytes[i]) end
  end
  return table.concat(s)
end

local function xor_sum(b, n)
  local x = 0
  for i = 0, n - 1 do x = bxor(x, b[i]) end
  return x
end

local function crc16(b, n)
  local crc = 0xC78C
  for i = 0, n - 1 do
    crc = bxor(crc, lshift(b[i], 8))
    for _ = 1, 8 do
      if band(crc, 0x8000) ~= 0 then crc = band(bxor(lshift(crc, 1), 0x1021), 0xFFFF)
      else crc = band(lshift(crc, 1), 0xFFFF) end
    end
  end
  return crc
end

local function crc8(b, n)
  local crc = 0xC7
  for i = 0, n - 1 do
    crc = bxor(crc, b[i])
    for _ = 1, 8 do
      if band(crc, 0x80) ~= 0 then crc = band(bxor(lshift(crc, 1), 0x1D), 0xFF)
      else crc = band(lshift(crc, 1), 0xFF) end
    end
  end
  return crc
end

-- The check code the frame's body should carry, as a number, and its size.
local function expected_check(b, body, mode)
  if mode == 0x01 then return crc16(b, body), 2 end
  if mode == 0x81 then return crc8(b, body), 1 end
  return xor_sum(b, body), 1
end

-- Undoes the DLE doubling: bytes (0-based), the tvb offset of each, the
-- count, and the terminator's offset when the frame was closed.
local function unescape(tvb, from, to)
  local bytes, at, n = {}, {}, 0
  local i = from
  while i < to do
    local v = tvb(i, 1):uint()
    if v == DLE then
      if i + 1 >= to then break end
      local nxt = tvb(i + 1, 1):uint()
      if nxt ~= DLE then return bytes, at, n, i + 1 end
      i = i + 1
    end
    bytes[n], at[n] = v, i
    n = n + 1
    i = i + 1
  end
  return bytes, at, n, nil
end

local function dissect_frame(tvb, tree, from, to, request, mode, hidden, writer_verdict)
  local b, at, n, term_at = unescape(tvb, from, to)
  local function range(i, len) return tvb(at[i], at[i + len - 1] - at[i] + 1) end
  local info = {}
  if n >= 1 then tree:add(f.seq, range(0, 1)); info[#info + 1] = string.format("seq=%02X", b[0]) end
  if n >= 2 then
    if request then
      tree:add(f.command, range(1, 1))
      info[#info + 1] = string.format("cmd=0x%02X", b[1])
    else
      tree:add(f.status, range(1, 1))
      info[#info + 1] = string.format("status=0x%02X", b[1])
    end
  end
  local cs = (mode == 0x01) and 2 or 1
  local closed = term_at ~= nil
  local body = closed and (n - cs) or n
  if n >= 3 then
    tree:add(f.length, range(2, 1))
    info[#info + 1] = "len=" .. b[2]
    if body > 3 then
      tree:add(f.data, range(3, body - 3), hex(b, 3, body - 1, hidden))
    end
  end
  local verdict
  if not closed then
    verdict = "incomplete"
  elseif n < 3 + cs then
    verdict = "malformed"
  else
    local masked = false
    for i = 0, n - 1 do if hidden[i] then masked = true end end
    local check_item = tree:add(f.check, range(body, cs), hex(b, body, n - 1, hidden))
    if masked then
      -- The check cannot be verified over hidden bytes: the writer's verdict stands.
      verdict = verdicts[writer_verdict] or "?"
      check_item:append_text(" (hidden with the key bytes)")
    else
      local want = expected_check(b, body, mode)
      local got = (cs == 2) and (b[body] * 256 + b[body + 1]) or b[body]
      local good = want == got
      tree:add(f.check_good, range(body, cs), good)
      if not good then
        verdict = "bad check"
        check_item:append_text(string.format(" (expected %0" .. (2 * cs) .. "X)", want))
      elseif request and b[2] ~= body - 3 then
        verdict = "malformed"
      elseif not request and b[1] == 0 and b[2] > body - 3 then
        verdict = "malformed"
      else
        verdict = "good"
      end
    end
    tree:add(f.terminator, tvb(term_at, 1))
  end
  tree:add(f.verdict, tvb(from, to - from), verdict)
  info[#info + 1] = verdict
  return table.concat(info, " ")
end

function vktl.dissector(tvb, pinfo, root)
  if tvb:len() < 16 then return 0 end
  pinfo.cols.protocol = "VKTL"
  local tree = root:add(vktl, tvb(), "VKTL reader line")
  local dir = tvb(1, 1):uint()
  local event = tvb(2, 1):uint()
  local mode = tvb(3, 1):uint()
  local flags = tvb(9, 1):uint()
  local writer_verdict = tvb(10, 1):uint()
  tree:add(f.version, tvb(0, 1))
  tree:add(f.direction, tvb(1, 1))
  tree:add(f.event, tvb(2, 1))
  tree:add(f.check_mode, tvb(3, 1))
  tree:add(f.handle, tvb(4, 4))
  tree:add(f.side, tvb(8, 1))
  tree:add(f.masked, tvb(9, 1), band(flags, 1) ~= 0)
  tree:add(f.writer_verdict, tvb(10, 1))
  local code = tvb(11, 2):int()
  tree:add(f.code, tvb(11, 2))

  local off = 13
  local name_len = tvb(off, 1):uint()
  local name = name_len > 0 and tvb(off + 1, name_len):string() or ""
  if name_len > 0 then tree:add(f.name, tvb(off + 1, name_len)) end
  off = off + 1 + name_len
  local words_len = tvb(off, 1):uint()
  local words = words_len > 0 and tvb(off + 1, words_len):string() or ""
  if words_len > 0 then tree:add(f.words, tvb(off + 1, words_len)) end
  off = off + 1 + words_len
  local hidden = {}
  local ranges = tvb(off, 1):uint()
  off = off + 1
  for _ = 1, ranges do
    local at, len = tvb(off, 1):uint(), tvb(off + 1, 1):uint()
    for i = at, at + len - 1 do hidden[i] = true end
    off = off + 2
  end

  local writer = sides[tvb(8, 1):uint()] or "?"
  if dir == 0 then pinfo.cols.src, pinfo.cols.dst = "host", "reader"
  elseif dir == 1 then pinfo.cols.src, pinfo.cols.dst = "reader", "host"
  else pinfo.cols.src, pinfo.cols.dst = writer, writer end

  local ev = events[event] or ("event " .. event)
  local arrow = dir == 0 and "> " or dir == 1 and "< " or ". "
  local info = arrow .. ev
  local line_len = tvb:len() - off
  if line_len > 0 then tree:add(f.line, tvb(off, line_len)) end
  if event == 4 or event == 9 then
    local sub = tree:add(vktl, tvb(off, line_len), event == 4 and "Request frame" or "Reply frame")
    info = info .. " " .. dissect_frame(tvb, sub, off, tvb:len(), event == 4, mode, hidden, writer_verdict)
    if name ~= "" then info = info .. " " .. name end
  elseif line_len > 0 then
    for i = off, tvb:len() - 1 do tree:add(f.byte, tvb(i, 1)) end
    info = info .. " " .. tostring(tvb(off, line_len):bytes())
  end
  if event == 14 then info = info .. " " .. name .. " " .. code
  elseif event == 12 then info = info .. " " .. code
  elseif name ~= "" and event ~= 4 and event ~= 9 then info = info .. " " .. name end
  if words ~= "" then info = info .. " (" .. words .. ")" end
  pinfo.cols.info = info
  return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps and wtap_encaps.USER0 or wtap.USER0, vktl)
