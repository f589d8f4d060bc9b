-- SPDX-License-Identifier: MIT
-- Wireshark dissector for the captures zeldtu-spy writes (--pcap): link type
-- USER0 (147), each record one direction byte and then the bytes of one
-- frame, or of one fault, as the tap recognised them.  The direction byte:
--   bit 0      direction: 0 application to DTU, 1 DTU to application
--   bits 1-3   0
--   bits 4-5   the tap's verdict: 0 unstated (captures of before the
--              verdict: the bytes tell), 1 frame, 2 stray bytes, 3 cut short
--   bit 6      the bytes hold a header rejected for its check byte
--   bit 7      the bytes hold a header rejected for its command byte
-- A stated verdict is taken as it is, so that the faults shown are the spy's.
-- The Info column says what the spy's timeline says of the same record;
-- faults are expert information under the tap's names.
--
-- Loading the script is all it takes:
--   tshark -X lua_script:zeldtu.lua -r line.pcap
-- or copy it into Wireshark's personal Lua plugins folder (Help > About
-- Wireshark > Folders; ~/.local/lib/wireshark/plugins on Linux).

local zeldtu = Proto("zeldtu", "DTU serial link")

local byte, format, concat, min = string.byte, string.format, table.concat, math.min

local HEADER = 8
local CONFIG_PAYLOAD = 9
local SYNC = "\85\255\170"
local CMD_DATA, CMD_CONFIG, CMD_PROBE = 0x01, 0x03, 0x05

local commands = {[0x01] = "data", [0x03] = "config", [0x04] = "keep-alive", [0x05] = "probe", [0x07] = "restart"}
local directions = {[0] = "application to DTU", [1] = "DTU to application"}
local labels = {[0] = "app>dtu", [1] = "dtu>app"}
local ends = {[0] = {"application", "DTU"}, [1] = {"DTU", "application"}}

-- The tap's verdict, bits 4-5 of the direction byte.
local UNSTATED, FRAME, STRAY, CUT_SHORT = 0, 1, 2, 3
local verdicts = {[UNSTATED] = "unstated", [FRAME] = "frame", [STRAY] = "stray bytes", [CUT_SHORT] = "cut short"}
local BAD_SUM_BIT, REJECTED_BIT = 0x40, 0x80

-- The line byte's parity, bits 5-3; the library reads the codes not listed as none.
local parities = {[0] = "none", [1] = "odd", [2] = "none", [3] = "even", [4] = "none", [5] = "mark", [6] = "none",
                  [7] = "space"}
local data_bits = {[0] = "5", [1] = "6", [2] = "7", [3] = "8"}
local stop_bits = {[0] = "1", [1] = "2"}

-- Wireshark's own checksum status values, which its "Checksum Errors" rule reads.
local BAD, GOOD = 0, 1
local checksum_status = {[BAD] = "Bad", [GOOD] = "Good"}

-- The DTU takes the commands it knows; the application's receiver takes 1 to 6.
local function accepted(dir, cmd)
    if dir == 0 then return commands[cmd] ~= nil end
    return cmd >= 1 and cmd <= 6
end

local f = {
    dir = ProtoField.uint8("zeldtu.dir", "Direction", base.DEC, directions, 0x01),
    verdict = ProtoField.uint8("zeldtu.verdict", "Tap's verdict", base.DEC, verdicts, 0x30),
    verdict_bad_sum = ProtoField.bool("zeldtu.verdict.bad_check_byte", "Holds a header with a bad check byte", 8,
                                      nil, BAD_SUM_BIT),
    verdict_rejected = ProtoField.bool("zeldtu.verdict.rejected_command", "Holds a header with a rejected command", 8,
                                       nil, REJECTED_BIT),
    dir_byte = ProtoField.uint8("zeldtu.dir_byte", "Direction byte", base.HEX),
    record = ProtoField.bytes("zeldtu.record", "Record's bytes"),
    sync = ProtoField.bytes("zeldtu.sync", "Sync"),
    cmd = ProtoField.uint8("zeldtu.cmd", "Command", base.HEX, commands),
    fixed = ProtoField.uint8("zeldtu.fixed", "Fixed byte", base.HEX),
    len = ProtoField.uint16("zeldtu.len", "Payload length", base.DEC),
    checksum = ProtoField.uint8("zeldtu.checksum", "Check byte", base.HEX),
    checksum_status = ProtoField.uint8("zeldtu.checksum.status", "Check byte status", base.DEC, checksum_status),
    payload = ProtoField.bytes("zeldtu.payload", "Payload"),
    id = ProtoField.uint8("zeldtu.id", "Id", base.DEC),
    baud = ProtoField.uint24("zeldtu.config.baud", "Baud", base.DEC),
    line_byte = ProtoField.uint8("zeldtu.config.line_byte", "Line byte", base.HEX),
    data_bits = ProtoField.uint8("zeldtu.config.data_bits", "Data bits", base.DEC, data_bits, 0x03),
    stop_bits = ProtoField.uint8("zeldtu.config.stop_bits", "Stop bits", base.DEC, stop_bits, 0x04),
    parity = ProtoField.uint8("zeldtu.config.parity", "Parity", base.DEC, parities, 0x38),
    flag = ProtoField.uint8("zeldtu.config.flag", "Flag", base.DEC, nil, 0x40),
    word1 = ProtoField.uint16("zeldtu.config.word1", "Word 1", base.DEC),
    word2 = ProtoField.uint16("zeldtu.config.word2", "Word 2", base.DEC),
    cfg_flag = ProtoField.uint8("zeldtu.config.cfg_flag", "Last byte", base.HEX),
    fault = ProtoField.string("zeldtu.fault", "Fault"),
    fault_count = ProtoField.uint32("zeldtu.fault.count", "Rejected headers of this kind in the record", base.DEC),
    bytes = ProtoField.bytes("zeldtu.bytes", "Bytes outside a frame"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
zeldtu.fields = field_list

-- The faults, each with its expert item: the tap's names for those that take
-- bytes off the line (filed as Wireshark files a protocol's faults), and the
-- records that are not as the tap writes them (a malformed capture).  An
-- expert item's summary is the fault's name alone, so that Wireshark counts
-- each fault on one line; its bytes are the fields.  A record holds any
-- number of rejected headers (of_headers), and one expert item with their count.
local group, severity = expert.group, expert.severity
local faults = {
    stray = {"stray bytes", group.PROTOCOL, severity.WARN},
    bad_sum = {"bad check byte", group.CHECKSUM, severity.ERROR, of_headers = true},
    rejected = {"rejected command", group.PROTOCOL, severity.ERROR, of_headers = true},
    cut_short = {"cut short", group.SEQUENCE, severity.WARN},
    empty = {"empty record", group.MALFORMED, severity.WARN},
    alone = {"direction byte alone", group.MALFORMED, severity.WARN},
    unknown = {"unknown direction byte", group.MALFORMED, severity.WARN},
}
local expert_list = {}
for _, fault in pairs(faults) do
    fault.name = fault[1]
    fault.expert = ProtoExpert.new("zeldtu." .. fault.name:gsub(" ", "_"), fault.name, fault[2], fault[3])
    expert_list[#expert_list + 1] = fault.expert
end
zeldtu.experts = expert_list

zeldtu.prefs.id_frames = Pref.bool("Data frames lead with an id byte", false,
    "The application sends its data frames with an id byte first (zeldtu_send_withid): show it as zeldtu.id")
zeldtu.prefs.user0 = Pref.bool("Decode USER0 records", true,
    "Take link type USER0 (147) for the tap's captures, unless the DLT_USER table (Preferences > Protocols > " ..
    "DLT_USER) maps USER0: then, and with this off, USER0 is the table's, where zeldtu can be given for it " ..
    "or for another link type")

-- USER0 is a link type for users to give to what they like: a USER0 the
-- user has mapped in Wireshark's DLT_USER table (the personal user_dlts
-- file) stays theirs, so that the plugin installed for every user of the
-- machine takes no one's USER0 from them.  A mapping kept in a profile of
-- its own is not in that file: there, the preference says it.
local function user_maps_user0()
    local f = io.open(Dir.personal_config_path("user_dlts"), "r")
    if f == nil then return false end
    local mapped = false
    for line in f:lines() do
        if line:match('^%s*"User 0 %(DLT=147%)"') then mapped = true end
    end
    f:close()
    return mapped
end
local user0_mapped = user_maps_user0()

-- USER0 is Wireshark's DLT_USER table's unless the preference takes it.
local wtap_encap = DissectorTable.get("wtap_encap")
local user0_before = wtap_encap:get_dissector(wtap_encaps.USER0)
local function claim_user0()
    if zeldtu.prefs.user0 and not user0_mapped then
        wtap_encap:add(wtap_encaps.USER0, zeldtu)
    elseif user0_before ~= nil then
        wtap_encap:add(wtap_encaps.USER0, user0_before)
    else
        wtap_encap:remove(wtap_encaps.USER0, zeldtu)
    end
end
zeldtu.prefs_changed = claim_user0

-- Text as the tools write it: s is a record's bytes after its direction
-- byte, offsets count from 0 ------------------------------------------------

local HEX = {}
for b = 0, 255 do HEX[b] = format("%02X", b) end

-- "68 65 6C", the first `shown` of the n bytes from off, and " ..." when there are more.
local function hex_list(s, off, n, shown)
    local k = min(n, shown)
    local parts = {byte(s, off + 1, off + k)}
    for i = 1, k do parts[i] = HEX[parts[i]] end
    local t = concat(parts, " ")
    if n > shown then t = t .. " ..." end
    return t
end

-- "3 bytes: 00 12 34", at most the first 16 shown.
local function hex_bytes(s, off, n)
    return n .. (n == 1 and " byte: " or " bytes: ") .. hex_list(s, off, n, 16)
end

local function hex_and_text(s, off, n)
    local shown = 64
    local text = s:sub(off + 1, off + min(n, shown)):gsub("[^\32-\126]", ".")
    return hex_list(s, off, n, shown) .. ' "' .. text .. '"' .. (n > shown and " ..." or "")
end

local function word(s, off) return byte(s, off + 1) * 256 + byte(s, off + 2) end

local function describe_config(s, off, n)
    if n ~= CONFIG_PAYLOAD then return "config (" .. n .. " bytes, not 9)" end
    local b = byte(s, off + 4)
    return format("config: baud %d, data bits %s, parity %s, stop bits %s, flag %d, word1 %d, word2 %d",
        byte(s, off + 1) * 65536 + word(s, off + 1), data_bits[b % 4], parities[math.floor(b / 8) % 8],
        stop_bits[math.floor(b / 4) % 2], math.floor(b / 64) % 2, word(s, off + 4), word(s, off + 6))
end

-- What the tools say of a frame: "probe", "data 5 bytes: ...", "config: ...".
-- An id byte, where the preference says there is one, is named after the size.
local function describe(s, cmd, off, n, id)
    local name = commands[cmd]
    if name == nil then
        local t = format("command 0x%02X, %d bytes", cmd, n)
        return n == 0 and t or t .. ": " .. hex_and_text(s, off, n)
    end
    if cmd == CMD_DATA then
        if n == 0 then return "data, empty" end
        return "data " .. n .. " bytes" .. (id and " (id " .. id .. ")" or "") .. ": " .. hex_and_text(s, off, n)
    elseif cmd == CMD_CONFIG then
        return describe_config(s, off, n)
    elseif cmd == CMD_PROBE then
        return n == 0 and name or name .. " answer " .. hex_and_text(s, off, n)
    end
    return n == 0 and name or name .. ", " .. n .. " bytes: " .. hex_and_text(s, off, n)
end

-- Reading a record --------------------------------------------------------------
-- A record is a frame, a frame cut short, or stray bytes: what the tap took
-- off the line outside any frame.  A header the tap rejects (a bad check
-- byte, a rejected command) owns no bytes of its own: its bytes are stray
-- bytes, or begin a frame that follows.  So stray bytes are searched for the
-- headers the tap rejected in them, as the tap tried them: each 0x55 opens a
-- header, which needs FF AA, a command the receiving side takes and a right
-- check byte.

local function sync_at(s, i) return s:sub(i + 1, i + 3) == SYNC end
local function check_byte(s, i) return (byte(s, i + 6) + byte(s, i + 7)) % 256 end

-- A fault found in a record: its kind (a key of `faults`), what the
-- timeline says of it, and where its bytes are (from, count; the command or
-- check byte that rejected a header at `at`).
local function found(kind, detail, from, count, at)
    return {kind = kind, detail = detail, from = from, count = count, at = at}
end

-- What the timeline says of a header: its bytes from i, at most 8 of n, and
-- of a command rejected after the sync bytes.
local function header_text(s, i, n) return "header " .. hex_bytes(s, i, min(n, HEADER)) end
local function rejected_text(cmd) return format("0x%02X after 55 FF AA", cmd) end
local SYNC_BYTE = 0x55

-- The headers rejected among m stray bytes, in the order the tap rejected them.
local function rejections(dir, s, m)
    local list, rejected = {}, 0
    local i = s:find(SYNC, 1, true)
    while i ~= nil and i <= m - 3 do
        i = i - 1
        local cmd = byte(s, i + 4)
        if not accepted(dir, cmd) then
            list[#list + 1] = found("rejected", rejected_text(cmd), i, 4, i + 3)
            rejected = rejected + 1
        elseif i + HEADER > m then
            -- A frame began among its bytes, so its check byte is in the next record.
            local detail = header_text(s, i, m - i) .. ", its check byte in the next record"
            list[#list + 1] = found("bad_sum", detail, i, m - i)
        else
            local want = check_byte(s, i)
            local got = byte(s, i + 8)
            if got ~= want then
                local detail = format("%s, %02X where %02X belongs", header_text(s, i, HEADER), got, want)
                list[#list + 1] = found("bad_sum", detail, i, HEADER, i + 7)
            end
        end
        i = s:find(SYNC, i + 2, true)
    end
    return list, rejected
end

-- The headers rejected among stray bytes where the tap's verdict is stated:
-- the kinds it names, no others.
local function stated_rejections(dir, s, m, d)
    local list, rejected = rejections(dir, s, m)
    local kept, has = {}, {bad_sum = d % 128 >= BAD_SUM_BIT, rejected = d >= REJECTED_BIT}
    for _, x in ipairs(list) do
        if has[x.kind] then kept[#kept + 1] = x end
    end
    -- Sync bytes that end the stray bytes: the frame that follows began with
    -- the 0x55 that rejected them as a header.  Only the verdict tells that
    -- from a line that went quiet after them.
    if has.rejected and rejected == 0 and m >= 3 and sync_at(s, m - 3) then
        kept[#kept + 1] = found("rejected", rejected_text(SYNC_BYTE), m - 3, 3)
    end
    return kept
end

-- A frame cut short: what the timeline says of it.
local function cut_short_text(s, m)
    if m <= HEADER then return header_text(s, 0, m) end
    return format("%s, %d of %d payload bytes", header_text(s, 0, m), m - HEADER, byte(s, 6) + byte(s, 7) * 256)
end

-- What the bytes alone say a record is: FRAME, CUT_SHORT or STRAY.
local function reading(dir, s, m)
    if m < 4 or not sync_at(s, 0) or not accepted(dir, byte(s, 4)) then return STRAY end
    if m < HEADER then return CUT_SHORT end
    if byte(s, 8) ~= check_byte(s, 0) then return STRAY end
    local want = HEADER + byte(s, 6) + byte(s, 7) * 256
    if m == want then return FRAME end
    return m < want and CUT_SHORT or STRAY
end

-- The record's kind: the tap's verdict where it is stated and the bytes can
-- be it, the bytes' own reading otherwise.
local function kind_of(dir, verdict, s, m)
    local own = reading(dir, s, m)
    if verdict == STRAY then return STRAY end
    if verdict == CUT_SHORT and (own == CUT_SHORT or (m >= 4 and sync_at(s, 0))) then return CUT_SHORT end
    return own
end

-- Whether a direction byte is one the tap writes.
local function known_direction(d)
    if d % 16 > 1 then return false end
    return not (math.floor(d / 16) % 4 == FRAME and d >= BAD_SUM_BIT)
end

-- The tree ---------------------------------------------------------------------

local function add_header(t, tvb, m)
    t:add(f.sync, tvb(1, min(m, 3)))
    if m >= 4 then t:add(f.cmd, tvb(4, 1)) end
    if m >= 5 then t:add(f.fixed, tvb(5, 1)) end
    if m >= 7 then t:add_le(f.len, tvb(6, 2)) end
end

local function add_checksum(t, tvb, at, good)
    t:add(f.checksum, tvb(1 + at, 1))
    t:add(f.checksum_status, tvb(1 + at, 1), good and GOOD or BAD):set_generated()
end

local function add_config(t, tvb)
    local line = tvb(12, 1)
    t:add(f.baud, tvb(9, 3))
    local l = t:add(f.line_byte, line)
    l:add(f.data_bits, line)
    l:add(f.parity, line)
    l:add(f.stop_bits, line)
    l:add(f.flag, line)
    t:add(f.word1, tvb(13, 2))
    t:add(f.word2, tvb(15, 2))
    t:add(f.cfg_flag, tvb(17, 1))
end

local function add_direction(t, tvb, d)
    local range = tvb(0, 1)
    t:add(f.dir, range)
    if d < 16 then return end
    t:add(f.verdict, range)
    t:add(f.verdict_bad_sum, range)
    t:add(f.verdict_rejected, range)
end

-- Each fault as a zeldtu.fault over its bytes; the first of each kind in
-- the record carries the kind's one expert item and the count.
local function add_faults(t, item, tvb, list)
    local counts = {}
    for _, x in ipairs(list) do counts[x.kind] = (counts[x.kind] or 0) + 1 end
    local told = {}
    for _, x in ipairs(list) do
        local fault = faults[x.kind]
        local fi = t:add(f.fault, tvb(1 + x.from, x.count), fault.name)
        fi:append_text(": " .. x.detail)
        if not told[x.kind] then
            told[x.kind] = true
            fi:add_proto_expert_info(fault.expert)
            if fault.of_headers then fi:add(f.fault_count, counts[x.kind]):set_generated() end
        end
        if x.kind == "rejected" then
            if x.at ~= nil then item:add(f.cmd, tvb(1 + x.at, 1)) end
        elseif x.kind == "bad_sum" then
            -- A check byte in the next record is still a bad one here.
            if x.at ~= nil then
                add_checksum(item, tvb, x.at, false)
            else
                item:add(f.checksum_status, BAD):set_generated()
            end
        end
    end
end

-- The Info column and the tree's title, for each kind of record.

local function show_frame(t, tvb, pinfo, dir, s, m)
    local cmd, n = byte(s, 4), m - HEADER
    local id = cmd == CMD_DATA and dir == 0 and n > 0 and zeldtu.prefs.id_frames and byte(s, HEADER + 1) or nil
    local what = describe(s, cmd, HEADER, n, id)
    pinfo.cols.info = labels[dir] .. " " .. what
    if t.text == nil then return end
    t:append_text(": " .. what)
    add_header(t, tvb, m)
    add_checksum(t, tvb, 7, true)
    if n > 0 then
        t:add(f.payload, tvb(1 + HEADER, n))
        if cmd == CMD_CONFIG and n == CONFIG_PAYLOAD then add_config(t, tvb) end
        if id ~= nil then t:add(f.id, tvb(1 + HEADER, 1)) end
    end
end

-- The timeline tells each rejected header as it happens, then the stray
-- bytes: so does the Info column, joined by "; ".
local function show_faults(t, item, tvb, pinfo, dir, list)
    local told = {}
    for i, x in ipairs(list) do told[i] = "FAULT " .. faults[x.kind].name .. ": " .. x.detail end
    pinfo.cols.info = labels[dir] .. " " .. concat(told, "; ")
    add_faults(t, item, tvb, list)
end

local function show_cut_short(t, tvb, pinfo, dir, s, m)
    t:append_text(": cut short")
    add_header(t, tvb, min(m, HEADER))
    if m >= HEADER then add_checksum(t, tvb, 7, byte(s, 8) == check_byte(s, 0)) end
    if m > HEADER then t:add(f.payload, tvb(1 + HEADER, m - HEADER)) end
    show_faults(t, t, tvb, pinfo, dir, {found("cut_short", cut_short_text(s, m), 0, m)})
end

local function show_stray(t, tvb, pinfo, dir, d, s, m)
    t:append_text(": stray bytes")
    local item = t:add(f.bytes, tvb(1, m))
    local list = d < 16 and rejections(dir, s, m) or stated_rejections(dir, s, m, d)
    list[#list + 1] = found("stray", hex_bytes(s, 0, m), 0, m)
    show_faults(t, item, tvb, pinfo, dir, list)
end

-- A record the tap does not write: it is said, with the bytes it has, all
-- of them the dissector's.
local function show_odd(t, tvb, pinfo, kind, detail)
    local name = faults[kind].name .. (detail or "")
    pinfo.cols.info = name
    t:append_text(": " .. name)
    local fi = t:add(f.fault, tvb(), faults[kind].name)
    fi:append_text(detail or "")
    fi:add_proto_expert_info(faults[kind].expert)
    if tvb:len() > 0 then t:add(f.dir_byte, tvb(0, 1)) end
    if tvb:len() > 1 then t:add(f.record, tvb(1)) end
    return tvb:len()
end

-- A record of the tap's: a frame, a frame cut short, or stray bytes.
local function show_record(t, tvb, pinfo, d, dir)
    local s, m = tvb:raw(1), tvb:len() - 1
    local kind = kind_of(dir, math.floor(d / 16) % 4, s, m)
    if kind == FRAME then
        show_frame(t, tvb, pinfo, dir, s, m)
    elseif kind == CUT_SHORT then
        show_cut_short(t, tvb, pinfo, dir, s, m)
    else
        show_stray(t, tvb, pinfo, dir, d, s, m)
    end
end

function zeldtu.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "ZELDTU"
    local t = tree:add(zeldtu, tvb())
    local size = tvb:len()
    if size == 0 then return show_odd(t, tvb, pinfo, "empty") end
    local d = tvb(0, 1):uint()
    if not known_direction(d) then return show_odd(t, tvb, pinfo, "unknown", " " .. d) end
    local dir = d % 2
    pinfo.cols.src, pinfo.cols.dst = ends[dir][1], ends[dir][2]
    -- Without a tree (tshark reading without a filter) nothing looks at
    -- the fields: a frame's record costs its Info column only.
    if t.text ~= nil then add_direction(t, tvb, d) end
    if size == 1 then return show_odd(t, tvb, pinfo, "alone") end
    show_record(t, tvb, pinfo, d, dir)
    return size
end

claim_user0()
