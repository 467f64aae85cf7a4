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

-- Per-capture state: the last request of each channel while reading in order, and what each frame
-- learned on the first pass (its command, its request or answer, the response time).
-- Kept in flat arrays by frame number (a table a frame would cost far more memory on long captures).
local last_request = {}
local frame_cmd, frame_request, frame_delta, frame_response = {}, {}, {}, {}

function zmrp.init()
  last_request = {}
  frame_cmd, frame_request, frame_delta, frame_response = {}, {}, {}, {}
end

-- Text helpers, each the same as the tools' decoder prints.
local function range_text(singular, plural, first, count)
  if count == 1 then return singular .. " " .. first end
  if count == 0 then return "0 " .. plural .. " at " .. first end
  return plural .. " " .. first .. "-" .. (first + count - 1)
end

local function hex_text(tvb, offset, length)
  local parts = {}
  for i = 0, length - 1 do parts[#parts + 1] = string.format("%02X", tvb(offset + i, 1):uint()) end
  return table.concat(parts, " ")
end

-- A packet as it lies in the record. Its bytes are read once, as a string: a range of the buffer for
-- every byte read would cost an object each.
local function read_envelope(tvb, start, stop)
  local raw = tvb:raw(start, stop - start)
  local byte = string.byte
  local zeros = 0
  while zeros < #raw and byte(raw, zeros + 1) == 0 do zeros = zeros + 1 end
  if stop - start < zeros + 5 then return nil end
  local p = { start = start, zeros = zeros, raw = raw, data_index = zeros + 4 }
  p.at = start + zeros
  p.address, p.control, p.type = byte(raw, zeros + 1, zeros + 3)
  p.data_at = p.at + 3
  p.n = stop - start - zeros - 5
  p.check_at = stop - 2
  p.trailer_at = stop - 1
  local x = 0
  for i = zeros + 1, #raw - 1 do x = bxor(x, byte(raw, i)) end
  p.check_good = (x == 0)
  return p
end

-- Data byte i of the packet (from 0); past the record's end an error, as a range past it would be.
local function d(tvb, p, i)
  local value = string.byte(p.raw, p.data_index + i)
  if value == nil then error("data byte " .. i .. " is past the end of the record") end
  return value
end

local function is_parameter_block(tvb, p)
  return p.n >= 6 and d(tvb, p, 0) == 0 and (d(tvb, p, 1) == 0xFD or d(tvb, p, 1) == 0xFC)
end

local function classify_request(tvb, p)
  local code = band(p.control, 0x7F)
  local n = p.n
  if code == 0x05 then return "status" end
  if code == 0x0D then return "clock" end
  if code == 0x03 then
    if n >= 2 and d(tvb, p, 0) == 0 and d(tvb, p, 1) == 0xFA then return "event-normalise" end
    return "normalise"
  end
  if code == 0x17 then
    if n == 0 then return "poll" end
    if is_parameter_block(tvb, p) then return "param-read" end
    if n >= 3 and d(tvb, p, 0) == 0 then return "read" end
    return "program"
  end
  if code == 0x0F then
    if n >= 2 and d(tvb, p, 0) == 0 and d(tvb, p, 1) == 0xFB then return "set-point" end
    if is_parameter_block(tvb, p) then return "param-write" end
    if n >= 3 and d(tvb, p, 0) == 0 then return "write" end
    return "program"
  end
  return "program"
end

-- " = v1 v2 ..." for the words present of count words at data byte `at`; adds them to the tree.
local function word_values(tvb, p, at, count, tree, first)
  local parts = {}
  for i = 0, count - 1 do
    local offset = at + 2 * i
    if offset + 2 > p.n then break end
    local value = tvb(p.data_at + offset, 2):uint()
    parts[#parts + 1] = tostring(value)
    if tree then tree:add(f.word, tvb(p.data_at + offset, 2)):prepend_text("Word " .. (first + i) .. ": ") end
  end
  if #parts == 0 then return "" end
  return " = " .. table.concat(parts, " ")
end

local function word_block(tvb, p, at, tree, with_values)
  local first = d(tvb, p, at + 1)
  local count = d(tvb, p, at + 2)
  tree:add(f.first_word, tvb(p.data_at + at + 1, 1))
  tree:add(f.word_count, tvb(p.data_at + at + 2, 1))
  local text = range_text("word", "words", first, count)
  if with_values then text = text .. word_values(tvb, p, at + 3, count, tree, first) end
  return text
end

local function parameter_block(tvb, p, tree, with_values)
  local kind = d(tvb, p, 1)
  local real = kind == 0xFC
  tree:add(f.param_kind, tvb(p.data_at + 1, 1))
  tree:add(f.param_set1, tvb(p.data_at + 2, 1))
  tree:add(f.param_set2, tvb(p.data_at + 3, 1))
  tree:add(f.param_first, tvb(p.data_at + 4, 1))
  tree:add(f.param_count, tvb(p.data_at + 5, 1))
  local first, count = d(tvb, p, 4), d(tvb, p, 5)
  local text = (real and "real" or "int") .. " set " .. d(tvb, p, 2) .. "/" .. d(tvb, p, 3) .. " " ..
      range_text("param", "params", first, count)
  if not with_values then return text end
  local size = real and 4 or 1
  local parts = {}
  for i = 0, count - 1 do
    local offset = 6 + size * i
    if offset + size > p.n then break end
    local range = tvb(p.data_at + offset, size)
    if real then
      parts[#parts + 1] = string.format("%g", range:float())
      tree:add(f.param_real, range):prepend_text("Parameter " .. (first + i) .. ": ")
    else
      parts[#parts + 1] = tostring(range:uint())
      tree:add(f.param_int, range):prepend_text("Parameter " .. (first + i) .. ": ")
    end
  end
  if #parts > 0 then text = text .. " = " .. table.concat(parts, " ") end
  return text
end

local function clock_text(tvb, p, tree)
  if p.n < 4 then return "" end
  tree:add(f.weekday, tvb(p.data_at, 1))
  tree:add(f.hour, tvb(p.data_at + 1, 1))
  tree:add(f.minute, tvb(p.data_at + 2, 1))
  tree:add(f.second, tvb(p.data_at + 3, 1))
  local day = d(tvb, p, 0)
  local name = WEEKDAYS[day] or ("day " .. day)
  return string.format(" %s %02d:%02d:%02d", name, d(tvb, p, 1), d(tvb, p, 2), d(tvb, p, 3))
end

local function control_and_data(tvb, p, tree)
  local text = string.format("control 0x%02X", p.control)
  if p.n > 0 then
    tree:add(f.data, tvb(p.data_at, p.n))
    text = text .. " data " .. hex_text(tvb, p.data_at, p.n)
  end
  return text
end

-- The entries of an event-poll answer, walked as the driver walks them.
local function event_entries(tvb, p, tree, pinfo)
  local n = p.n
  local stamp = band(p.control, 0x40) ~= 0 and 2 or 0
  local entries = {}
  local at = 0
  while at + 3 < n do
    local byte = d(tvb, p, at)
    if byte ~= 0 then
      local text = string.format("bad byte 0x%02X", byte)
      entries[#entries + 1] = text
      local item = tree:add(f.bad_byte, tvb(p.data_at + at, 1))
      item:add_proto_expert_info(e.bad_entry, text)
      at = at + 1
    else
      local first, count = d(tvb, p, at + 1), d(tvb, p, at + 2)
      if first == 0xFE and count == 1 then
        if at + 6 + stamp > n then
          entries[#entries + 1] = "cut entry"
          tree:add(f.entry, tvb(p.data_at + at, n - at), "cut entry")
          break
        end
        local text = "message " .. d(tvb, p, at + 3) .. " (" .. hex_text(tvb, p.data_at + at + 4, 2) .. ")"
        if stamp > 0 then text = text .. " @" .. tvb(p.data_at + at + 6, 2):uint() end
        local sub = tree:add(f.entry, tvb(p.data_at + at, 6 + stamp), text)
        sub:add(f.message, tvb(p.data_at + at + 3, 1))
        sub:add(f.message_data, tvb(p.data_at + at + 4, 2))
        if stamp > 0 then sub:add(f.stamp, tvb(p.data_at + at + 6, 2)) end
        entries[#entries + 1] = text
        at = at + 6 + stamp
      elseif first + count > 250 then
        entries[#entries + 1] = "entry past word 249"
        tree:add(f.entry, tvb(p.data_at + at, n - at), "entry past word 249")
        break
      else
        local size = 3 + 2 * count + stamp
        if at + size > n then
          entries[#entries + 1] = "cut entry"
          tree:add(f.entry, tvb(p.data_at + at, n - at), "cut entry")
          break
        end
        local sub = tree:add(f.entry, tvb(p.data_at + at, size), "")
        local text = range_text("word", "words", first, count) .. word_values(tvb, p, at + 3, count, sub, first)
        sub:add(f.first_word, tvb(p.data_at + at + 1, 1))
        sub:add(f.word_count, tvb(p.data_at + at + 2, 1))
        if stamp > 0 then
          local value = tvb(p.data_at + at + 3 + 2 * count, 2)
          text = text .. " @" .. value:uint()
          sub:add(f.stamp, value)
        end
        sub:set_text("Event entry: " .. text)
        entries[#entries + 1] = text
        at = at + size
      end
    end
  end
  local text = band(p.control, 0x80) ~= 0 and " overflow" or ""
  if #entries == 0 then return text .. " empty" end
  return text .. ": " .. table.concat(entries, "; ")
end

local function is_write_family(cmd)
  return cmd == "write" or cmd == "set-point" or cmd == "param-write"
end

local function has_extra_byte(control) return band(control, 0x0C) == 0x0C end

local function request_summary(tvb, p, cmd, tree)
  local text = "unit " .. p.address .. " > " .. cmd
  if cmd == "read" then return text .. " " .. word_block(tvb, p, 0, tree, false) end
  if cmd == "write" then return text .. " " .. word_block(tvb, p, 0, tree, true) end
  if cmd == "param-read" then return text .. " " .. parameter_block(tvb, p, tree, false) end
  if cmd == "param-write" then return text .. " " .. parameter_block(tvb, p, tree, true) end
  if cmd == "normalise" then
    if p.n >= 2 and d(tvb, p, 0) == 0xFF and d(tvb, p, 1) == 0xFF then return text .. " all" end
    return text
  end
  if cmd == "clock" then return text .. clock_text(tvb, p, tree) end
  if cmd == "program" then
    tree:add(f.program_code, tvb(p.at + 1, 1), band(p.control, 0x7F))
    text = text .. string.format(" code 0x%02X", band(p.control, 0x7F))
    if p.n > 0 then
      tree:add(f.data, tvb(p.data_at, p.n))
      text = text .. " data " .. hex_text(tvb, p.data_at, p.n)
    end
    return text
  end
  return text
end

local function answer_summary(tvb, p, cmd, tree, pinfo)
  local control, n = p.control, p.n
  local text = "unit " .. p.address .. " < " .. cmd
  if band(control, 0x30) == 0x30 then
    tree:add(f.refused, tvb(p.at + 1, 1), true)
    tree:add_proto_expert_info(e.unanswered)
    return text .. " refused"
  end
  if band(control, 0x10) ~= 0 then
    tree:add(f.answer_later, tvb(p.at + 1, 1), true)
    return text .. " answer later"
  end
  if is_write_family(cmd) then
    local low = band(control, 0x3F)
    if low ~= 0 then
      tree:add(f.refused, tvb(p.at + 1, 1), true)
      return text .. string.format(" refused 0x%02X", low)
    end
    tree:add(f.result, tvb(p.at + 1, 1), "done")
    return text .. " done"
  end
  if cmd == "read" then
    if not has_extra_byte(control) or n < 3 or d(tvb, p, 0) ~= 0 then return text .. " no data" end
    return text .. " " .. word_block(tvb, p, 0, tree, true)
  end
  if cmd == "poll" then
    if has_extra_byte(control) then return text .. event_entries(tvb, p, tree, pinfo) end
    return text .. (band(control, 0x80) ~= 0 and " overflow empty" or " empty")
  end
  if cmd == "status" then
    if band(control, 0x04) ~= 0 and n >= 2 then
      tree:add(f.mode, tvb(p.data_at + 1, 1), band(d(tvb, p, 1), 3))
      return text .. " mode " .. band(d(tvb, p, 1), 3)
    end
    return text .. " no status"
  end
  if cmd == "param-read" then
    if has_extra_byte(control) and is_parameter_block(tvb, p) then
      return text .. " " .. parameter_block(tvb, p, tree, true)
    end
    return text .. " no data"
  end
  if cmd == "normalise" or cmd == "event-normalise" or cmd == "clock" then
    tree:add(f.result, tvb(p.at + 1, 1), "done")
    return text .. " done"
  end
  return text .. " " .. control_and_data(tvb, p, tree)
end

-- Links requests and answers on the first pass; later passes read what it found. Returns the
-- frame's command.
local function link(pinfo, channel, direction, cmd)
  local number = pinfo.number
  if not pinfo.visited then
    if direction == 0 then
      frame_cmd[number] = cmd
      local last = last_request[channel]
      if last then
        last.frame, last.cmd, last.time = number, cmd, pinfo.abs_ts
      else
        last_request[channel] = { frame = number, cmd = cmd, time = pinfo.abs_ts }
      end
    else
      local request = last_request[channel]
      frame_cmd[number] = request and request.cmd or "unknown"
      if request then
        frame_request[number] = request.frame
        frame_delta[number] = pinfo.abs_ts - request.time
        if frame_cmd[request.frame] and not frame_response[request.frame] then frame_response[request.frame] = number end
      end
    end
  end
  return frame_cmd[number] or cmd or "unknown"
end

local function add_links(tree, number)
  local request = frame_request[number]
  if request then
    tree:add(f.request_in, request):set_generated()
    -- Captures are stamped to the microsecond.
    local microseconds = math.floor(frame_delta[number] * 1e6 + 0.5)
    local seconds = math.floor(microseconds / 1e6)
    local nanoseconds = (microseconds - seconds * 1e6) * 1000
    tree:add(f.time, NSTime.new(seconds, nanoseconds)):set_generated()
  end
  local response = frame_response[number]
  if response then tree:add(f.response_in, response):set_generated() end
end

local function dissect_packet(tvb, pinfo, tree, channel, direction, start)
  local stop = tvb:len()
  local p = read_envelope(tvb, start, stop)
  if not p then
    tree:add_proto_expert_info(e.short)
    return "short packet"
  end
  if p.zeros > 0 then tree:add(f.leading_zeros, tvb(start, p.zeros), p.zeros) end
  tree:add(f.unit, tvb(p.at, 1))
  if p.address == 255 then tree:add(f.broadcast, tvb(p.at, 1), true):set_generated() end
  local control_item = tree:add(f.control, tvb(p.at + 1, 1))
  if direction == 0 then
    control_item:add(f.code, tvb(p.at + 1, 1))
    control_item:add(f.toggle, tvb(p.at + 1, 1))
  else
    local control_range = tvb(p.at + 1, 1)
    for _, bit_field in ipairs(ANSWER_CONTROL_BITS) do control_item:add(bit_field, control_range) end
  end
  local coded = TYPE_LENGTHS[p.type] or 0
  local type_item = tree:add(f.type, tvb(p.at + 2, 1))
  type_item:append_text(" (codes " .. coded .. " data bytes)")
  type_item:add(f.coded_length, tvb(p.at + 2, 1), coded):set_generated()
  tree:add(f.data_length, p.n):set_generated()
  if p.n == coded + 1 then
    tree:add(f.extra_byte, true):set_generated()
  elseif p.n ~= coded then
    tree:add(f.extra_byte, false):set_generated()
    tree:add_proto_expert_info(e.length)
  end

  local cmd
  if direction == 0 then cmd = classify_request(tvb, p) end
  local linked = link(pinfo, channel, direction, cmd)
  cmd = cmd or linked
  tree:add(f.cmd, cmd):set_generated()
  local text
  if direction == 0 then
    text = request_summary(tvb, p, cmd, tree)
  else
    text = answer_summary(tvb, p, cmd, tree, pinfo)
  end

  local check_item = tree:add(f.check, tvb(p.check_at, 1))
  tree:add(f.check_good, p.check_good):set_generated()
  if not p.check_good then
    check_item:add_proto_expert_info(e.bad_check)
    text = text .. " [bad check byte]"
  end
  tree:add(f.trailer, tvb(p.trailer_at, 1))
  add_links(tree, pinfo.number)
  return text
end

function zmrp.dissector(tvb, pinfo, root)
  pinfo.cols.protocol = "ZMRP"
  local length = tvb:len()
  local tree = root:add(zmrp, tvb())
  if length < 6 then
    tree:add_proto_expert_info(e.short)
    pinfo.cols.info = "short record"
    return length
  end
  local kind = tvb(1, 1):uint()
  local direction = tvb(2, 1):uint()
  local channel = tvb(4, 2):uint()
  local header = tree:add(tvb(0, 6), "Capture pseudo-header")
  header:add(f.version, tvb(0, 1))
  header:add(f.record, tvb(1, 1))
  header:add(f.direction, tvb(2, 1))
  header:add(f.guessed, tvb(3, 1), band(tvb(3, 1):uint(), 1) ~= 0)
  header:add(f.channel, tvb(4, 2))
  local body = length - 6
  local text
  if kind == 1 then
    if body >= 4 then
      tree:add(f.break_ms, tvb(6, 2))
      tree:add(f.pause_ms, tvb(8, 2))
      text = "break " .. tvb(6, 2):uint() .. " ms, pause " .. tvb(8, 2):uint() .. " ms"
    else
      text = "break"
    end
  elseif kind == 2 then
    if body > 0 then tree:add(f.junk, tvb(6, body)) end
    tree:add_proto_expert_info(e.framing)
    text = "framing error " .. (direction == 0 and ">" or "<") .. " " .. body .. (body == 1 and " byte" or " bytes")
  else
    text = dissect_packet(tvb, pinfo, tree, channel, direction, 6)
  end
  tree:append_text(", " .. text)
  pinfo.cols.info = text
  return length
end

DissectorTable.get("wtap_encap"):add(wtap_encaps and wtap_encaps.USER0 or wtap.USER0, zmrp)
