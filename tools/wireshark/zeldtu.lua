-- Wireshark dissector for the captures zeldtu-spy writes (--pcap): link type
-- USER0 (147), each record one direction byte (0: application to DTU, 1: DTU
-- to application) and then the bytes of one frame, or of one fault, as the
-- tap recognised them.  The Info column says what the spy's timeline says of
-- the same record; faults are expert information under the tap's names.
--
-- Loading the script is all it takes:
--   tshark -X lua_script:zeldtu.lua -r line.pcap
-- or copy it into Wireshark's personal Lua plugins folder (Help > About
-- Wireshark > Folders; ~/.local/lib/wireshark/plugins on Linux).
--
-- Fields: zeldtu.dir, zeldtu.cmd, zeldtu.len, zeldtu.sum, zeldtu.sum.ok,
-- zeldtu.payload, zeldtu.config.* (baud, data_bits, parity, stop_bits, flag,
-- word1, word2), zeldtu.id (with the preference zeldtu.id_frames), and
-- zeldtu.fault (the fault's name).

local zeldtu = Proto("zeldtu", "DTU serial link")

local HEADER = 8
local CONFIG_PAYLOAD = 9

local commands = {[0x01] = "data", [0x03] = "config", [0x04] = "keep-alive", [0x05] = "probe", [0x07] = "restart"}
local directions = {[0] = "application to DTU", [1] = "DTU to application"}
local labels = {[0] = "app>dtu", [1] = "dtu>app"}
local parities = {[0] = "none", [1] = "odd", [2] = "even", [3] = "space", [4] = "mark"}
-- Parity codes 1..4 by bits 5..3 of the line byte.
local parity_of_bits = {[1] = 1, [3] = 2, [7] = 3, [5] = 4}

-- The DTU takes the commands it knows; the application's receiver takes 1 to 6.
local function accepted(dir, cmd)
    if dir == 0 then return commands[cmd] ~= nil end
    return cmd >= 1 and cmd <= 6
end

local f = {
    dir = ProtoField.uint8("zeldtu.dir", "Direction", base.DEC, directions, 0x01),
    sync = ProtoField.bytes("zeldtu.sync", "Sync"),
    cmd = ProtoField.uint8("zeldtu.cmd", "Command", base.HEX, commands),
    fixed = ProtoField.uint8("zeldtu.fixed", "Fixed byte", base.HEX),
    len = ProtoField.uint16("zeldtu.len", "Payload length", base.DEC),
    sum = ProtoField.uint8("zeldtu.sum", "Check byte", base.HEX),
    sum_ok = ProtoField.bool("zeldtu.sum.ok", "Check byte right"),
    payload = ProtoField.bytes("zeldtu.payload", "Payload"),
    id = ProtoField.uint8("zeldtu.id", "Id", base.DEC),
    baud = ProtoField.uint24("zeldtu.config.baud", "Baud", base.DEC),
    line_byte = ProtoField.uint8("zeldtu.config.line_byte", "Line byte", base.HEX),
    data_bits = ProtoField.uint8("zeldtu.config.data_bits", "Data bits", base.DEC),
    parity = ProtoField.uint8("zeldtu.config.parity", "Parity", base.DEC, parities),
    stop_bits = ProtoField.uint8("zeldtu.config.stop_bits", "Stop bits", base.DEC),
    flag = ProtoField.uint8("zeldtu.config.flag", "Flag", base.DEC),
    word1 = ProtoField.uint16("zeldtu.config.word1", "Word 1", base.DEC),
    word2 = ProtoField.uint16("zeldtu.config.word2", "Word 2", base.DEC),
    cfg_flag = ProtoField.uint8("zeldtu.config.cfg_flag", "Last byte", base.HEX),
    fault = ProtoField.string("zeldtu.fault", "Fault"),
    bytes = ProtoField.bytes("zeldtu.bytes", "Bytes outside a frame"),
}
zeldtu.fields = {f.dir, f.sync, f.cmd, f.fixed, f.len, f.sum, f.sum_ok, f.payload, f.id, f.baud, f.line_byte,
                 f.data_bits, f.parity, f.stop_bits, f.flag, f.word1, f.word2, f.cfg_flag, f.fault, f.bytes}

-- The tap's names for the faults that take bytes off the line.
local faults = {
    stray = ProtoExpert.new("zeldtu.stray_bytes", "stray bytes", expert.group.PROTOCOL, expert.severity.WARN),
    bad_sum = ProtoExpert.new("zeldtu.bad_check_byte", "bad check byte", expert.group.CHECKSUM, expert.severity.ERROR),
    rejected = ProtoExpert.new("zeldtu.rejected_command", "rejected command", expert.group.MALFORMED,
                               expert.severity.ERROR),
    cut_short = ProtoExpert.new("zeldtu.cut_short", "cut short", expert.group.MALFORMED, expert.severity.WARN),
}
zeldtu.experts = {faults.stray, faults.bad_sum, faults.rejected, faults.cut_short}
local fault_names = {stray = "stray bytes", bad_sum = "bad check byte", rejected = "rejected command",
                     cut_short = "cut short"}

zeldtu.prefs.id_frames = Pref.bool("Data frames lead with an id byte", false,
    "The application sends its data frames with an id byte first (zeldtu_send_withid): show it as zeldtu.id")

-- Text as the tools write it -------------------------------------------------

-- "68 65 6C", the first `shown` of n bytes from off, and " ..." when there are more.
local function hex_list(r, off, n, shown)
    local parts = {}
    for i = 0, math.min(n, shown) - 1 do parts[#parts + 1] = string.format("%02X", r(off + i)) end
    local s = table.concat(parts, " ")
    if n > shown then s = s .. " ..." end
    return s
end

-- "3 bytes: 00 12 34", at most the first 16 shown.
local function hex_bytes(r, off, n)
    return n .. (n == 1 and " byte: " or " bytes: ") .. hex_list(r, off, n, 16)
end

local function hex_and_text(r, off, n)
    local shown = 64
    local text = {}
    for i = 0, math.min(n, shown) - 1 do
        local b = r(off + i)
        text[#text + 1] = (b >= 0x20 and b < 0x7F) and string.char(b) or "."
    end
    return hex_list(r, off, n, shown) .. ' "' .. table.concat(text) .. '"' .. (n > shown and " ..." or "")
end

local function line_settings(b)
    return {
        data_bits = b % 4 + 5,
        stop_bits = math.floor(b / 4) % 2 == 1 and 2 or 1,
        parity = parity_of_bits[math.floor(b / 8) % 8] or 0,
        flag = math.floor(b / 64) % 2,
    }
end

local function describe_config(r, off, n)
    if n ~= CONFIG_PAYLOAD then return "config (" .. n .. " bytes, not 9)" end
    local l = line_settings(r(off + 3))
    return string.format("config: baud %d, data bits %d, parity %s, stop bits %d, flag %d, word1 %d, word2 %d",
        r(off) * 65536 + r(off + 1) * 256 + r(off + 2), l.data_bits, parities[l.parity], l.stop_bits, l.flag,
        r(off + 4) * 256 + r(off + 5), r(off + 6) * 256 + r(off + 7))
end

-- What the tools say of a frame: "probe", "data 5 bytes: ...", "config: ...".
local function describe(r, cmd, off, n)
    local name = commands[cmd]
    if name == nil then
        local t = string.format("command 0x%02X, %d bytes", cmd, n)
        return n == 0 and t or t .. ": " .. hex_and_text(r, off, n)
    end
    if cmd == 0x01 then
        return n == 0 and "data, empty" or "data " .. n .. " bytes: " .. hex_and_text(r, off, n)
    elseif cmd == 0x03 then
        return describe_config(r, off, n)
    elseif cmd == 0x05 then
        return n == 0 and name or name .. " answer " .. hex_and_text(r, off, n)
    end
    return n == 0 and name or name .. ", " .. n .. " bytes: " .. hex_and_text(r, off, n)
end

-- A record is a frame, a frame cut short, or stray bytes: what the tap took
-- off the line outside any frame.  A header the tap rejects (a bad check
-- byte, a rejected command) owns no bytes of its own: its bytes are stray
-- bytes, or begin a frame that follows.  So stray bytes are searched for the
-- headers the tap rejected in them, as the tap tried them: each 0x55 opens a
-- header, which needs FF AA, a command the receiving side takes and a right
-- check byte.

-- Whether a header's sync bytes begin at i, and the check byte a header
-- beginning there belongs with.
local function sync_at(r, i) return r(i) == 0x55 and r(i + 1) == 0xFF and r(i + 2) == 0xAA end
local function check_byte(r, i) return (r(i + 5) + r(i + 6)) % 256 end

-- The headers rejected among m stray bytes: a list of {kind, detail}.
local function rejections(dir, r, m)
    local found = {}
    for i = 0, m - 4 do
        if sync_at(r, i) then
            local cmd = r(i + 3)
            if not accepted(dir, cmd) then
                found[#found + 1] = {"rejected", string.format("0x%02X after 55 FF AA", cmd)}
            elseif i + HEADER > m then
                -- Its check byte is in the next record (a frame began among
                -- its bytes), which is why the header was rejected.
                found[#found + 1] = {"bad_sum", "header " .. hex_bytes(r, i, m - i) .. ", its check byte in the next record"}
            else
                local want = check_byte(r, i)
                if r(i + 7) ~= want then
                    found[#found + 1] = {"bad_sum", string.format("header %s, %02X where %02X belongs",
                        hex_bytes(r, i, HEADER), r(i + 7), want), i + 7}
                end
            end
        end
    end
    return found
end

-- What a record is, from its own bytes (r(i) is byte i, m of them): "frame",
-- "cut_short" or "stray", what the timeline says of it, and for stray bytes
-- the headers rejected among them.
local function classify(dir, r, m)
    if m >= 4 and sync_at(r, 0) and accepted(dir, r(3)) then
        local header = "header " .. hex_bytes(r, 0, math.min(m, HEADER))
        if m < HEADER then return "cut_short", header end
        local len = r(5) + r(6) * 256
        if r(7) == check_byte(r, 0) then
            if m == HEADER + len then return "frame", describe(r, r(3), HEADER, len) end
            if m < HEADER + len then
                return "cut_short", string.format("%s, %d of %d payload bytes", header, m - HEADER, len)
            end
        end
    end
    return "stray", hex_bytes(r, 0, m), rejections(dir, r, m)
end

-- The tree --------------------------------------------------------------------

local function add_header(t, tvb, m)
    t:add(f.sync, tvb(0, math.min(m, 3)))
    if m >= 4 then t:add(f.cmd, tvb(3, 1)) end
    if m >= 5 then t:add(f.fixed, tvb(4, 1)) end
    if m >= 7 then t:add_le(f.len, tvb(5, 2)) end
    if m >= 8 then
        t:add(f.sum, tvb(7, 1))
        local ok = tvb(7, 1):uint() == (tvb(5, 1):uint() + tvb(6, 1):uint()) % 256
        t:add(f.sum_ok, ok):set_generated()
    end
end

local function add_config(t, p)
    local l = line_settings(p(3, 1):uint())
    t:add(f.baud, p(0, 3))
    t:add(f.line_byte, p(3, 1))
    t:add(f.data_bits, p(3, 1), l.data_bits):set_generated()
    t:add(f.parity, p(3, 1), l.parity):set_generated()
    t:add(f.stop_bits, p(3, 1), l.stop_bits):set_generated()
    t:add(f.flag, p(3, 1), l.flag):set_generated()
    t:add(f.word1, p(4, 2))
    t:add(f.word2, p(6, 2))
    t:add(f.cfg_flag, p(8, 1))
end

function zeldtu.dissector(tvb, pinfo, tree)
    if tvb:len() < 2 then return 0 end
    -- Bit 0 is the direction; bits 4-7 the tap's verdict (read by the
    -- recogniser below all the same); bits 1-3 are 0, and a frame holds no
    -- rejected header.
    local lead = tvb(0, 1):uint()
    local dir = lead % 2
    if math.floor(lead / 2) % 8 ~= 0 or (math.floor(lead / 16) % 4 == 1 and lead >= 64) then return 0 end
    local body = tvb(1):tvb()
    local m = body:len()
    local function r(i) return body(i, 1):uint() end
    local kind, what, rejected = classify(dir, r, m)

    pinfo.cols.protocol = "ZELDTU"
    pinfo.cols.src = dir == 0 and "application" or "DTU"
    pinfo.cols.dst = dir == 0 and "DTU" or "application"
    local t = tree:add(zeldtu, tvb())
    t:add(f.dir, tvb(0, 1))
    if kind == "frame" then
        pinfo.cols.info = labels[dir] .. " " .. what
        t:append_text(": " .. what)
        add_header(t, body, m)
        if m > HEADER then
            local p = body(HEADER)
            t:add(f.payload, p)
            if r(3) == 0x03 and m - HEADER == CONFIG_PAYLOAD then add_config(t, p:tvb()) end
            if r(3) == 0x01 and dir == 0 and zeldtu.prefs.id_frames then t:add(f.id, p(0, 1)) end
        end
        return tvb:len()
    end
    -- The timeline tells each rejected header as it happens, then the
    -- stray bytes: so does the Info column, joined by "; ".
    local told = {}
    local function fault(k, detail, item)
        local name = fault_names[k]
        told[#told + 1] = "FAULT " .. name .. ": " .. detail
        t:add(f.fault, name):set_generated()
        item:add_proto_expert_info(faults[k], name .. ": " .. detail)
    end
    if kind == "cut_short" then
        t:append_text(": cut short")
        add_header(t, body, math.min(m, HEADER))
        if m > HEADER then t:add(f.payload, body(HEADER)) end
        fault(kind, what, t)
    else
        t:append_text(": stray bytes")
        local item = t:add(f.bytes, body())
        for _, rej in ipairs(rejected) do
            fault(rej[1], rej[2], item)
            -- A wrong check byte is a zeldtu.sum that is not right.
            if rej[3] ~= nil then
                item:add(f.sum, body(rej[3], 1))
                item:add(f.sum_ok, false):set_generated()
            end
        end
        fault("stray", what, item)
    end
    pinfo.cols.info = labels[dir] .. " " .. table.concat(told, "; ")
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, zeldtu)
