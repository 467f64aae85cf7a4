-- ZMRP dissector for Wireshark and tshark: reads the captures that `quorvane run|sim|sniff --capture`
-- write (pcapng, link type USER0 = 147).
--
-- Install: copy this file into Wireshark's personal plugin folder, ~/.local/lib/wireshark/plugins/
-- (or run tshark with -X lua_script:zmrp.lua). It takes over the USER0 link type itself; no
-- preference needs setting.
--
-- Each captured frame starts with a 6-byte pseudo-header:
--   byte 0    version, 1
--   byte 1    record kind: 0 packet, 1 break sent, 2 bytes that frame to nothing
--   byte 2    direction: 0 master to unit, 1 unit to master
--   byte 3    flags: bit 0 set when the direction was guessed from the bytes (a passive tap)
--   bytes 4-5 channel number, big-endian
-- followed by the record: a packet from its first leading zero through its trailing zero; for a
-- break, the break and pause times in ms (two big-endian 16-bit numbers); for a framing error, the
-- bytes.
--
-- The Info column holds the same one-line summary the quorvane tools print (sim -v, run --trace):
-- the two are independent readings of the wire and the project's tests hold them against each other.
-- Display filters: zmrp.unit == 5 && zmrp.cmd == "read", zmrp.check_good == 0, zmrp.record == 2, ...

local band = bit32 and bit32.band or bit.band
local bxor = bit32 and bit32.bxor or bit.bxor

local zmrp = Proto("zmrp", "ZMRP serial line protocol")

local RECORD_KINDS = { [0] = "packet", [1] = "break", [2] = "framing error" }
local DIRECTIONS = { [0] = "master to unit", [1] = "unit to master" }
local PARAM_KINDS = { [0xFD] = "integer", [0xFC] = "real" }
local WEEKDAYS = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" }

local TYPE_LENGTHS = {
  [7] = 0, [25] = 2, [30] = 4, [42] = 6, [45] = 8, [51] = 10, [52] = 12, [75] = 14, [76] = 16,
  [82] = 18, [85] = 20, [97] = 22, [102] = 26, [120] = 30, [127] = 32, [128] = 34,
}

local f = {
  version = ProtoField.uint8("zmrp.version", "Pseudo-header version"),
  record = ProtoField.uint8("zmrp.record", "Record kind", base.DEC, RECORD_KINDS),
  direction = ProtoField.uint8("zmrp.direction", "Direction", base.DEC, DIRECTIONS),
  guessed = ProtoField.bool("zmrp.direction_guessed", "Direction guessed from the bytes"),
  channel = ProtoField.uint16("zmrp.channel", "Channel"),
  leading_zeros = ProtoField.uint8("zmrp.leading_zeros", "Leading zeros"),
  unit = ProtoField.uint8("zmrp.unit", "Unit address"),
  broadcast = ProtoField.bool("zmrp.broadcast", "Broadcast"),
  control = ProtoField.uint8("zmrp.control", "Control", base.HEX),
  code = ProtoField.uint8("zmrp.control.code", "Command code", base.HEX, nil, 0x7F),
  toggle = ProtoField.uint8("zmrp.control.toggle", "Alternating bit", base.DEC, nil, 0x80),
  overflow = ProtoField.bool("zmrp.control.overflow", "Event queue overflowed", 8, nil, 0x80),
  stamps = ProtoField.bool("zmrp.control.stamps", "Event entries carry stamps", 8, nil, 0x40),
  refusal_bit = ProtoField.bool("zmrp.control.refusal", "Refusal bit", 8, nil, 0x20),
  later_bit = ProtoField.bool("zmrp.control.later", "Answer-later bit", 8, nil, 0x10),
  data_bit = ProtoField.bool("zmrp.control.data", "Data bit", 8, nil, 0x08),
  status_bit = ProtoField.bool("zmrp.control.status", "Status bit", 8, nil, 0x04),
  low_bits = ProtoField.uint8("zmrp.control.low", "Low bits", base.HEX, nil, 0x03),
  type = ProtoField.uint8("zmrp.type", "Type byte"),
  coded_length = ProtoField.uint8("zmrp.coded_length", "Data length coded by the type byte"),
  data_length = ProtoField.uint8("zmrp.data_length", "Data length"),
  extra_byte = ProtoField.bool("zmrp.extra_byte", "One data byte more than coded"),
  cmd = ProtoField.string("zmrp.cmd", "Command"),
  first_word = ProtoField.uint8("zmrp.first_word", "First word"),
  word_count = ProtoField.uint8("zmrp.word_count", "Word count"),
  word = ProtoField.uint16("zmrp.word", "Word value"),
  param_kind = ProtoField.uint8("zmrp.param.kind", "Parameter kind", base.HEX, PARAM_KINDS),
  param_set1 = ProtoField.uint8("zmrp.param.set1", "Parameter set, first byte"),
  param_set2 = ProtoField.uint8("zmrp.param.set2", "Parameter set, second byte"),
  param_first = ProtoField.uint8("zmrp.param.first", "First parameter"),
  param_count = ProtoField.uint8("zmrp.param.count", "Parameter count"),
  param_int = ProtoField.uint8("zmrp.param.int", "Integer parameter"),
  param_real = ProtoField.float("zmrp.param.real", "Real parameter"),
  weekday = ProtoField.uint8("zmrp.clock.weekday", "Weekday (1 Monday .. 7 Sunday)"),
  hour = ProtoField.uint8("zmrp.clock.hour", "Hour"),
  minute = ProtoField.uint8("zmrp.clock.minute", "Minute"),
  second = ProtoField.uint8("zmrp.clock.second", "Second"),
  mode = ProtoField.uint8("zmrp.mode", "Unit mode"),
  refused = ProtoField.bool("zmrp.refused", "Refused"),
  answer_later = ProtoField.bool("zmrp.answer_later", "Answer later"),
  result = ProtoField.string("zmrp.result", "Result"),
  entry = ProtoField.string("zmrp.event", "Event entry"),
  stamp = ProtoField.uint16("zmrp.event.stamp", "Event stamp (ms, low 16 bits)"),
  message = ProtoField.uint8("zmrp.message", "System message code"),
  message_data = ProtoField.bytes("zmrp.message.data", "System message data"),
  bad_byte = ProtoField.uint8("zmrp.event.bad_byte", "Stray byte", base.HEX),
  program_code = ProtoField.uint8("zmrp.program.code", "Program code", base.HEX),
  data = ProtoField.bytes("zmrp.data", "Data"),
  check = ProtoField.uint8("zmrp.check", "Check byte", base.HEX),
  check_good = ProtoField.bool("zmrp.check_good", "Check byte good"),
  trailer = ProtoField.uint8("zmrp.trailer", "Trailing zero", base.HEX),
  break_ms = ProtoField.uint16("zmrp.break_ms", "Break (ms)"),
  pause_ms = ProtoField.uint16("zmrp.pause_ms", "Pause (ms)"),
  junk = ProtoField.bytes("zmrp.junk", "Bytes that frame to nothing"),
  request_in = ProtoField.framenum("zmrp.request_in", "Request in", base.NONE, frametype.REQUEST),
  response_in = ProtoField.framenum("zmrp.response_in", "Answer in", base.NONE, frametype.RESPONSE),
  time = ProtoField.relative_time("zmrp.time", "Response time"),
}
local ANSWER_CONTROL_BITS = { f.overflow, f.stamps, f.refusal_bit, f.later_bit, f.data_bit, f.status_bit, f.low_bits }
local fields = {}
for _, field in pairs(f) do fields[#fields + 1] = field end
zmrp.fields = fields

local e = {
  bad_check = ProtoExpert.new("zmrp.bad_check.expert", "Check byte wrong", expert.group.CHECKSUM, expert.severity.WARN),
  framing = ProtoExpert.new("zmrp.framing.expert", "Bytes that frame to nothing", expert.group.SEQUENCE,
    expert.severity.WARN),
  bad_entry = ProtoExpert.new("zmrp.bad_entry.expert", "Event data out of step", expert.group.PROTOCOL,
    expert.severity.WARN),
  short = ProtoExpert.new("zmrp.short.expert", "Record too short", expert.group.MALFORMED, expert.severity.ERROR),
  length = ProtoExpert.new("zmrp.length.expert", "Data length does not follow the type byte",
    expert.group.PROTOCOL, expert.severity.NOTE),
  unanswered = ProtoExpert.new("zmrp.refused.expert", "The unit refused", expert.group.RESPONSE_CODE,
    expert.severity.NOTE),
}
zmrp.experts = { e.bad_check, e.framing, e.bad_entry, e.short, e.length, e.unanswered }

-- Per-capture state, learned on the first pass and read on the later ones: one number a frame in a
-- flat array by frame number that every frame fills (a table a frame would cost far more memory on
-- long captures), and the last request of each channel while reading in order.
--   a request: the frame of its answer, or 0 while none came;
--   an answer: its command's place in COMMANDS, the frames back to its request and the time since
--   it in microseconds, packed as ((time * 2^24) + frames back) * 16 + place; 0 frames back when no
--   request came before it. An answer whose request lies 2^24 frames back or more, or whose time is
--   below 0 or 2^25 us (some 33 s) or more, is -1 there and kept in frame_far.
local COMMANDS = { "status", "clock", "normalise", "event-normalise", "poll", "read", "param-read", "program",
  "set-point", "param-write", "write", "unknown" }
local COMMAND_INDEX = {}
for i, name in ipairs(COMMANDS) do COMMAND_INDEX[name] = i end
local FRAMES_BACK = 2 ^ 24
local MAX_TIME_US = 2 ^ 25
local last_request = {}
local frame_link, frame_far = {}, {}

function zmrp.init()
  last_request = {}
  frame_link, frame_far = {}, {}
end

-- The frame being dissected: its buffer, its bytes as one string (a range of the buffer for every
-- byte read would cost an object each), and, for a packet, where its parts lie. One frame is
-- dissected at a time, so these are reused rather than made a frame.
local T, R
local P_zeros, P_at, P_address, P_control, P_type, P_data_at, P_data_index, P_n, P_check_good
local byte = string.byte
local format = string.format
local concat = table.concat
-- Scratch lists for the texts of a frame, filled from the start and read up to a count.
local parts, entries = {}, {}

-- Text helpers, each the same as the tools' decoder prints.
local function range_text(singular, plural, first, count)
  if count == 1 then return singular .. " " .. first end
  if count == 0 then return "0 " .. plural .. " at " .. first end
  return plural .. " " .. first .. "-" .. (first + count - 1)
end

local HEX = {}
for value = 0, 255 do HEX[value] = format("%02X", value) end

-- The bytes at buffer offset `offset`, as "00 1F ...".
local function hex_text(offset, length)
  local list = {}
  for i = 1, length do list[i] = HEX[byte(R, offset + i)] end
  return concat(list, " ")
end

-- A packet as it lies in the record from buffer offset `start`; false when it is too short to be one.
local function read_envelope(start, stop)
  local zeros = 0
  while start + zeros < stop and byte(R, start + zeros + 1) == 0 do zeros = zeros + 1 end
  if stop - start < zeros + 5 then return false end
  P_zeros = zeros
  P_at = start + zeros
  P_address, P_control, P_type = byte(R, P_at + 1, P_at + 3)
  P_data_at = P_at + 3
  P_data_index = P_at + 4
  P_n = stop - start - zeros - 5
  -- The check byte makes the bytes from the address through itself add (xor) to zero.
  local x = 0
  local i, last = P_at + 1, stop - 1
  while i <= last do
    local j = i + 199
    if j > last then j = last end
    x = bxor(x, bxor(byte(R, i, j)))
    i = j + 1
  end
  P_check_good = (x == 0)
  return true
end

-- Data byte i of the packet (from 0); past the record's end an error, as a range past it would be.
local function d(i)
  local value = byte(R, P_data_index + i)
  if value == nil then error("data byte " .. i .. " is past the end of the record") end
  return value
end

-- The big-endian 16-bit number at buffer offset `offset`.
local function u16(offset)
  local high, low = byte(R, offset + 1, offset + 2)
  return high * 256 + low
end

local function is_parameter_block()
  return P_n >= 6 and d(0) == 0 and (d(1) == 0xFD or d(1) == 0xFC)
end

local function classify_request()
  local code = band(P_control, 0x7F)
  local n = P_n
  if code == 0x05 then return "status" end
  if code == 0x0D then return "clock" end
  if code == 0x03 then
    if n >= 2 and d(0) == 0 and d(1) == 0xFA then return "event-normalise" end
    return "normalise"
  end
  if code == 0x17 then
    if n == 0 then return "poll" end
    if is_parameter_block() then return "param-read" end
    if n >= 3 and d(0) == 0 then return "read" end
    return "program"
  end
  if code == 0x0F then
    if n >= 2 and d(0) == 0 and d(1) == 0xFB then return "set-point" end
    if is_parameter_block() then return "param-write" end
    if n >= 3 and d(0) == 0 then return "write" end
    return "program"
  end
  return "program"
end

-- " = v1 v2 ..." for the words present of count words at data byte `at`; adds them to the tree.
local function word_values(at, count, tree, first)
  local k = 0
  for i = 0, count - 1 do
    local offset = at + 2 * i
    if offset + 2 > P_n then break end
    local value = u16(P_data_at + offset)
    k = k + 1
    parts[k] = value
    -- The label given whole: one call rather than two a word (as "Word N: " put before the field's own).
    if tree then tree:add(f.word, T(P_data_at + offset, 2), value, "Word " .. (first + i) .. ": Word value: " .. value) end
  end
  if k == 0 then return "" end
  return " = " .. concat(parts, " ", 1, k)
end

local function word_block(at, tree, with_values)
  local first = d(at + 1)
  local count = d(at + 2)
  if tree then
    tree:add(f.first_word, T(P_data_at + at + 1, 1))
    tree:add(f.word_count, T(P_data_at + at + 2, 1))
  end
  local text = range_text("word", "words", first, count)
  if with_values then text = text .. word_values(at + 3, count, tree, first) end
  return text
end

local function parameter_block(tree, with_values)
  local kind = d(1)
  local real = kind == 0xFC
  if tree then
    tree:add(f.param_kind, T(P_data_at + 1, 1))
    tree:add(f.param_set1, T(P_data_at + 2, 1))
    tree:add(f.param_set2, T(P_data_at + 3, 1))
    tree:add(f.param_first, T(P_data_at + 4, 1))
    tree:add(f.param_count, T(P_data_at + 5, 1))
  end
  local first, count = d(4), d(5)
  local text = (real and "real" or "int") .. " set " .. d(2) .. "/" .. d(3) .. " " ..
      range_text("param", "params", first, count)
  if not with_values then return text end
  local size = real and 4 or 1
  local k = 0
  for i = 0, count - 1 do
    local offset = 6 + size * i
    if offset + size > P_n then break end
    k = k + 1
    if real then
      local range = T(P_data_at + offset, size)
      parts[k] = format("%g", range:float())
      if tree then tree:add(f.param_real, range):prepend_text("Parameter " .. (first + i) .. ": ") end
    else
      local value = d(offset)
      parts[k] = value
      if tree then
        tree:add(f.param_int, T(P_data_at + offset, size), value,
          "Parameter " .. (first + i) .. ": Integer parameter: " .. value)
      end
    end
  end
  if k > 0 then text = text .. " = " .. concat(parts, " ", 1, k) end
  return text
end

local function clock_text(tree)
  if P_n < 4 then return "" end
  if tree then
    tree:add(f.weekday, T(P_data_at, 1))
    tree:add(f.hour, T(P_data_at + 1, 1))
    tree:add(f.minute, T(P_data_at + 2, 1))
    tree:add(f.second, T(P_data_at + 3, 1))
  end
  local day = d(0)
  local name = WEEKDAYS[day] or ("day " .. day)
  return format(" %s %02d:%02d:%02d", name, d(1), d(2), d(3))
end

local function control_and_data(tree)
  local text = format("control 0x%02X", P_control)
  if P_n > 0 then
    if tree then tree:add(f.data, T(P_data_at, P_n)) end
    text = text .. " data " .. hex_text(P_data_at, P_n)
  end
  return text
end

-- The entries of an event-poll answer, walked as the driver walks them. Experts go on `item` when
-- there is no tree.
local function event_entries(tree, item)
  local n = P_n
  local stamp = band(P_control, 0x40) ~= 0 and 2 or 0
  local k = 0
  local at = 0
  while at + 3 < n do
    local value = d(at)
    if value ~= 0 then
      local text = format("bad byte 0x%02X", value)
      k = k + 1
      entries[k] = text
      if tree then
        tree:add(f.bad_byte, T(P_data_at + at, 1)):add_proto_expert_info(e.bad_entry, text)
      else
        item:add_proto_expert_info(e.bad_entry, text)
      end
      at = at + 1
    else
      local first, count = d(at + 1), d(at + 2)
      if first == 0xFE and count == 1 then
        if at + 6 + stamp > n then
          k = k + 1
          entries[k] = "cut entry"
          if tree then tree:add(f.entry, T(P_data_at + at, n - at), "cut entry") end
          break
        end
        local text = "message " .. d(at + 3) .. " (" .. hex_text(P_data_at + at + 4, 2) .. ")"
        if stamp > 0 then text = text .. " @" .. u16(P_data_at + at + 6) end
        if tree then
          local sub = tree:add(f.entry, T(P_data_at + at, 6 + stamp), text)
          sub:add(f.message, T(P_data_at + at + 3, 1))
          sub:add(f.message_data, T(P_data_at + at + 4, 2))
          if stamp > 0 then sub:add(f.stamp, T(P_data_at + at + 6, 2)) end
        end
        k = k + 1
        entries[k] = text
        at = at + 6 + stamp
      elseif first + count > 250 then
        k = k + 1
        entries[k] = "entry past word 249"
        if tree then tree:add(f.entry, T(P_data_at + at, n - at), "entry past word 249") end
        break
      else
        local size = 3 + 2 * count + stamp
        if at + size > n then
          k = k + 1
          entries[k] = "cut entry"
          if tree then tree:add(f.entry, T(P_data_at + at, n - at), "cut entry") end
          break
        end
        local sub = tree and tree:add(f.entry, T(P_data_at + at, size), "")
        local text = range_text("word", "words", first, count) .. word_values(at + 3, count, sub, first)
        if sub then
          sub:add(f.first_word, T(P_data_at + at + 1, 1))
          sub:add(f.word_count, T(P_data_at + at + 2, 1))
        end
        if stamp > 0 then
          local offset = P_data_at + at + 3 + 2 * count
          text = text .. " @" .. u16(offset)
          if sub then sub:add(f.stamp, T(offset, 2)) end
        end
        if sub then sub:set_text("Event entry: " .. text) end
        k = k + 1
        entries[k] = text
        at = at + size
      end
    end
  end
  local text = band(P_control, 0x80) ~= 0 and " overflow" or ""
  if k == 0 then return text .. " empty" end
  return text .. ": " .. concat(entries, "; ", 1, k)
end

local function is_write_family(cmd)
  return cmd == "write" or cmd == "set-point" or cmd == "param-write"
end

local function has_extra_byte(control) return band(control, 0x0C) == 0x0C end

local function request_summary(cmd, tree)
  local text = "unit " .. P_address .. " > " .. cmd
  if cmd == "read" then return text .. " " .. word_block(0, tree, false) end
  if cmd == "write" then return text .. " " .. word_block(0, tree, true) end
  if cmd == "param-read" then return text .. " " .. parameter_block(tree, false) end
  if cmd == "param-write" then return text .. " " .. parameter_block(tree, true) end
  if cmd == "normalise" then
    if P_n >= 2 and d(0) == 0xFF and d(1) == 0xFF then return text .. " all" end
    return text
  end
  if cmd == "clock" then return text .. clock_text(tree) end
  if cmd == "program" then
    if tree then tree:add(f.program_code, T(P_at + 1, 1), band(P_control, 0x7F)) end
    text = text .. format(" code 0x%02X", band(P_control, 0x7F))
    if P_n > 0 then
      if tree then tree:add(f.data, T(P_data_at, P_n)) end
      text = text .. " data " .. hex_text(P_data_at, P_n)
    end
    return text
  end
  return text
end

local function answer_summary(cmd, tree, item)
  local control, n = P_control, P_n
  local text = "unit " .. P_address .. " < " .. cmd
  if band(control, 0x30) == 0x30 then
    if tree then
      tree:add(f.refused, T(P_at + 1, 1), true)
      tree:add_proto_expert_info(e.unanswered)
    else
      item:add_proto_expert_info(e.unanswered)
    end
    return text .. " refused"
  end
  if band(control, 0x10) ~= 0 then
    if tree then tree:add(f.answer_later, T(P_at + 1, 1), true) end
    return text .. " answer later"
  end
  if is_write_family(cmd) then
    local low = band(control, 0x3F)
    if low ~= 0 then
      if tree then tree:add(f.refused, T(P_at + 1, 1), true) end
      return text .. format(" refused 0x%02X", low)
    end
    if tree then tree:add(f.result, T(P_at + 1, 1), "done") end
    return text .. " done"
  end
  if cmd == "read" then
    if not has_extra_byte(control) or n < 3 or d(0) ~= 0 then return text .. " no data" end
    return text .. " " .. word_block(0, tree, true)
  end
  if cmd == "poll" then
    if has_extra_byte(control) then return text .. event_entries(tree, item) end
    return text .. (band(control, 0x80) ~= 0 and " overflow empty" or " empty")
  end
  if cmd == "status" then
    if band(control, 0x04) ~= 0 and n >= 2 then
      if tree then tree:add(f.mode, T(P_data_at + 1, 1), band(d(1), 3)) end
      return text .. " mode " .. band(d(1), 3)
    end
    return text .. " no status"
  end
  if cmd == "param-read" then
    if has_extra_byte(control) and is_parameter_block() then
      return text .. " " .. parameter_block(tree, true)
    end
    return text .. " no data"
  end
  if cmd == "normalise" or cmd == "event-normalise" or cmd == "clock" then
    if tree then tree:add(f.result, T(P_at + 1, 1), "done") end
    return text .. " done"
  end
  return text .. " " .. control_and_data(tree)
end

-- Links requests and answers on the first pass; later passes read what it found. Returns the
-- frame's command.
local function link(pinfo, number, channel, direction, cmd)
  if not pinfo.visited then
    if direction == 0 then
      frame_link[number] = 0
      local last = last_request[channel]
      if last then
        last.frame, last.cmd, last.time = number, cmd, pinfo.abs_ts
      else
        last_request[channel] = { frame = number, cmd = cmd, time = pinfo.abs_ts }
      end
    else
      local request = last_request[channel]
      local place = COMMAND_INDEX[request and request.cmd or "unknown"]
      if request then
        -- Captures are stamped to the microsecond.
        local microseconds = math.floor((pinfo.abs_ts - request.time) * 1e6 + 0.5)
        local back = number - request.frame
        if back < FRAMES_BACK and microseconds >= 0 and microseconds < MAX_TIME_US then
          frame_link[number] = ((microseconds * FRAMES_BACK) + back) * 16 + place
        else
          frame_link[number] = -1
          frame_far[number] = { request.frame, place, microseconds }
        end
        if frame_link[request.frame] == 0 then frame_link[request.frame] = number end
      else
        frame_link[number] = place
      end
    end
  end
  if direction == 0 then return cmd end
  local linked = frame_link[number]
  if linked == nil then return "unknown" end
  if linked < 0 then return COMMANDS[frame_far[number][2]] end
  return COMMANDS[linked % 16]
end

local function add_links(tree, number, direction)
  local linked = frame_link[number]
  if linked == nil then return end
  if direction ~= 0 then
    local request, microseconds
    if linked < 0 then
      local far = frame_far[number]
      request, microseconds = far[1], far[3]
    else
      local packed = math.floor(linked / 16)
      local back = packed % FRAMES_BACK
      if back == 0 then return end
      request, microseconds = number - back, math.floor(packed / FRAMES_BACK)
    end
    tree:add(f.request_in, request):set_generated()
    local seconds = math.floor(microseconds / 1e6)
    local nanoseconds = (microseconds - seconds * 1e6) * 1000
    tree:add(f.time, NSTime.new(seconds, nanoseconds)):set_generated()
  elseif linked ~= 0 then
    tree:add(f.response_in, linked):set_generated()
  end
end

-- The packet from buffer offset `start` to the record's end: its tree (when there is one) and its
-- summary. Without a tree (`item` is then the protocol's empty item) only the summary is made, with
-- the same expert notes.
local function dissect_packet(pinfo, tree, item, channel, direction, start, stop)
  if not read_envelope(start, stop) then
    item:add_proto_expert_info(e.short)
    return "short packet"
  end
  if tree then
    if P_zeros > 0 then tree:add(f.leading_zeros, T(start, P_zeros), P_zeros) end
    tree:add(f.unit, T(P_at, 1))
    if P_address == 255 then tree:add(f.broadcast, T(P_at, 1), true):set_generated() end
    local control_range = T(P_at + 1, 1)
    local control_item = tree:add(f.control, control_range)
    if direction == 0 then
      control_item:add(f.code, control_range)
      control_item:add(f.toggle, control_range)
    else
      for _, bit_field in ipairs(ANSWER_CONTROL_BITS) do control_item:add(bit_field, control_range) end
    end
  end
  local coded = TYPE_LENGTHS[P_type] or 0
  if tree then
    local type_range = T(P_at + 2, 1)
    local type_item = tree:add(f.type, type_range)
    type_item:append_text(" (codes " .. coded .. " data bytes)")
    type_item:add(f.coded_length, type_range, coded):set_generated()
    tree:add(f.data_length, P_n):set_generated()
  end
  if P_n == coded + 1 then
    if tree then tree:add(f.extra_byte, true):set_generated() end
  elseif P_n ~= coded then
    if tree then
      tree:add(f.extra_byte, false):set_generated()
      tree:add_proto_expert_info(e.length)
    else
      item:add_proto_expert_info(e.length)
    end
  end

  local number = pinfo.number
  local cmd
  if direction == 0 then cmd = classify_request() end
  cmd = link(pinfo, number, channel, direction, cmd)
  if tree then tree:add(f.cmd, cmd):set_generated() end
  local text
  if direction == 0 then
    text = request_summary(cmd, tree)
  else
    text = answer_summary(cmd, tree, item)
  end

  if tree then
    local check_item = tree:add(f.check, T(stop - 2, 1))
    tree:add(f.check_good, P_check_good):set_generated()
    if not P_check_good then check_item:add_proto_expert_info(e.bad_check) end
  elseif not P_check_good then
    item:add_proto_expert_info(e.bad_check)
  end
  if not P_check_good then text = text .. " [bad check byte]" end
  if tree then
    tree:add(f.trailer, T(stop - 1, 1))
    add_links(tree, number, direction)
  end
  return text
end

function zmrp.dissector(tvb, pinfo, root)
  -- A step of the collector a frame: the objects tshark's Lua binding makes for a frame hold memory
  -- the collector does not count, and with the links of a long capture alive its cycles would come
  -- seldom enough to let them pile up (a fifth of the time and most of the memory went there).
  collectgarbage("step", 0)
  local cols = pinfo.cols
  cols.protocol = "ZMRP"
  local length = tvb:len()
  local item = root:add(zmrp, tvb())
  if length < 6 then
    item:add_proto_expert_info(e.short)
    cols.info = "short record"
    return length
  end
  -- No tree is being made (a summary, or a first pass that filters nothing): the item added for the
  -- record then covers nothing, and only the summary and the links are made.
  local tree = item.len ~= 0 and item or nil
  T, R = tvb, tvb:raw(0, length)
  local version, kind, direction, flags = byte(R, 1, 4)
  local channel = u16(4)
  if tree then
    local header = tree:add(tvb(0, 6), "Capture pseudo-header")
    header:add(f.version, tvb(0, 1))
    header:add(f.record, tvb(1, 1))
    header:add(f.direction, tvb(2, 1))
    header:add(f.guessed, tvb(3, 1), band(flags, 1) ~= 0)
    header:add(f.channel, tvb(4, 2))
  end
  local body = length - 6
  local text
  if kind == 1 then
    if body >= 4 then
      if tree then
        tree:add(f.break_ms, tvb(6, 2))
        tree:add(f.pause_ms, tvb(8, 2))
      end
      text = "break " .. u16(6) .. " ms, pause " .. u16(8) .. " ms"
    else
      text = "break"
    end
  elseif kind == 2 then
    if tree and body > 0 then tree:add(f.junk, tvb(6, body)) end
    item:add_proto_expert_info(e.framing)
    text = "framing error " .. (direction == 0 and ">" or "<") .. " " .. body .. (body == 1 and " byte" or " bytes")
  else
    text = dissect_packet(pinfo, tree, item, channel, direction, 6, length)
  end
  if tree then tree:append_text(", " .. text) end
  cols.info = text
  return length
end

DissectorTable.get("wtap_encap"):add(wtap_encaps and wtap_encaps.USER0 or wtap.USER0, zmrp)
