# SPDX-License-Identifier: MIT
# A sigrok protocol decoder for the DTU link: the tap's recogniser and fault
# rules (tools/common/recogniser.cpp, tools/spy/timeline.cpp) applied to the
# bytes the UART decoder finds, with the wire's own timing for the quiet
# rule.  Its frame and fault texts are the spy's timeline's.

import sigrokdecode as srd

SYNC = (0x55, 0xFF, 0xAA)
HEADER = 8
COMMANDS = {0x01: 'data', 0x03: 'config', 0x04: 'keep-alive', 0x05: 'probe', 0x07: 'restart'}
PARITY = {0x08: 'odd', 0x18: 'even', 0x38: 'space', 0x28: 'mark'}
STRAY_RUN_MAX = 65536

# The UART decoder's direction numbers.
RX, TX = 0, 1
APP, DTU = 'app>dtu', 'dtu>app'

ANN_FRAME_APP, ANN_FAULT_APP, ANN_FRAME_DTU, ANN_FAULT_DTU, ANN_PIECE, ANN_PAUSE, ANN_STALL, \
    ANN_FIELD_APP, ANN_FIELD_DTU = range(9)


def hex_shown(p, shown):
    h = ' '.join('%02X' % b for b in p[:shown])
    return h + ' ...' if len(p) > shown else h


def hex_bytes(p):
    return '%d %s: %s' % (len(p), 'byte' if len(p) == 1 else 'bytes', hex_shown(p, 16))


def hex_and_text(p):
    text = ''.join(chr(b) if 0x20 <= b < 0x7F else '.' for b in p[:64])
    return hex_shown(p, 64) + ' "' + text + '"' + (' ...' if len(p) > 64 else '')


def describe_config(p):
    if len(p) != 9:
        return 'config (%d bytes, not 9)' % len(p)
    baud = p[0] << 16 | p[1] << 8 | p[2]
    lb = p[3]
    return 'config: baud %d, data bits %d, parity %s, stop bits %d, flag %d, word1 %d, word2 %d' % (
        baud, (lb & 3) + 5, PARITY.get(lb & 0x38, 'none'), 2 if lb & 0x04 else 1, 1 if lb & 0x40 else 0,
        p[4] << 8 | p[5], p[6] << 8 | p[7])


def describe(cmd, p):
    name = COMMANDS.get(cmd)
    if name is None:
        t = 'command 0x%02X, %d bytes' % (cmd, len(p))
        return t + ': ' + hex_and_text(p) if p else t
    if cmd == 0x01:
        return name + ', empty' if not p else '%s %d bytes: %s' % (name, len(p), hex_and_text(p))
    if cmd == 0x03:
        return describe_config(p)
    if cmd == 0x05:
        return name + ' answer ' + hex_and_text(p) if p else name
    return '%s, %d bytes: %s' % (name, len(p), hex_and_text(p)) if p else name


def fields(cmd, frame):
    """(first byte, last byte, texts) of each field of a whole frame."""
    b = [v for v, _, _ in frame]
    name = COMMANDS.get(cmd, '0x%02X' % cmd)
    out = [(0, 2, ['sync 55 FF AA', 'sync']), (3, 3, ['command %s (0x%02X)' % (name, cmd), name]),
           (4, 4, ['fixed byte %02X' % b[4], '%02X' % b[4]]),
           (5, 6, ['length %d' % (b[5] | b[6] << 8), '%d' % (b[5] | b[6] << 8)]),
           (7, 7, ['check byte %02X' % b[7], '%02X' % b[7]])]
    p = b[HEADER:]
    if cmd == 0x03 and len(p) == 9:
        lb = p[3]
        out += [(8, 10, ['baud %d' % (p[0] << 16 | p[1] << 8 | p[2]), 'baud']),
                (11, 11, ['line byte %02X: data bits %d, parity %s, stop bits %d, flag %d' % (
                    lb, (lb & 3) + 5, PARITY.get(lb & 0x38, 'none'), 2 if lb & 0x04 else 1, 1 if lb & 0x40 else 0),
                    'line %02X' % lb]),
                (12, 13, ['word1 %d' % (p[4] << 8 | p[5]), 'word1']),
                (14, 15, ['word2 %d' % (p[6] << 8 | p[7]), 'word2']),
                (16, 16, ['flag %d' % p[8], 'flag'])]
    elif p:
        out.append((8, len(b) - 1, ['payload %d %s' % (len(p), 'byte' if len(p) == 1 else 'bytes'), 'payload']))
    return out


def accepts(to_dtu, cmd):
    '''The DTU takes the commands the host sends; the host's receiver 1 to 6.'''
    return cmd in COMMANDS if to_dtu else 1 <= cmd <= 6


class Way:
    '''One direction: the recogniser's state, as the tap keeps it, with the
    start and end sample of every byte it holds.'''

    def __init__(self, label, to_dtu):
        self.label, self.to_dtu = label, to_dtu
        self.frame = []  # (byte, ss, es) from the first sync byte
        self.length = 0
        self.in_payload = False
        self.stray = []
        self.empty_run = 0
        self.empty_from = None
        self.last_es = None    # the end of the last byte
        self.piece = []        # (ss, es) of the piece the bytes come in


class Decoder(srd.Decoder):
    api_version = 3
    id = 'zeldtu'
    name = 'zeldtu'
    longname = 'libzeldtu DTU link'
    desc = 'Frames of the DTU link, the tap\'s faults, pieces and pauses.'
    license = 'mit'
    inputs = ['uart']
    outputs = []
    tags = ['Embedded/industrial']
    options = (
        {'id': 'quiet_ms', 'desc': 'The DTU\'s quiet time (ms)', 'default': 100},
    )
    annotations = (
        ('frame-app', 'Frame app>dtu'),
        ('fault-app', 'Fault app>dtu'),
        ('frame-dtu', 'Frame dtu>app'),
        ('fault-dtu', 'Fault dtu>app'),
        ('piece', 'Piece'),
        ('pause', 'Pause within a frame'),
        ('stall', 'Pause over the quiet time'),
        ('field-app', 'Field app>dtu'),
        ('field-dtu', 'Field dtu>app'),
    )
    annotation_rows = (
        ('fields-app', 'app>dtu fields', (ANN_FIELD_APP,)),
        ('frames-app', 'app>dtu frames', (ANN_FRAME_APP,)),
        ('faults-app', 'app>dtu faults', (ANN_FAULT_APP,)),
        ('fields-dtu', 'dtu>app fields', (ANN_FIELD_DTU,)),
        ('frames-dtu', 'dtu>app frames', (ANN_FRAME_DTU,)),
        ('faults-dtu', 'dtu>app faults', (ANN_FAULT_DTU,)),
        ('wire', 'Pieces and pauses', (ANN_PIECE, ANN_PAUSE, ANN_STALL)),
    )

    def __init__(self):
        self.reset()

    def reset(self):
        self.samplerate = None
        self.ways = {TX: Way(APP, True), RX: Way(DTU, False)}

    def start(self):
        self.out_ann = self.register(srd.OUTPUT_ANN)

    def metadata(self, key, value):
        if key == srd.SRD_CONF_SAMPLERATE:
            self.samplerate = value

    def samples(self, ms):
        return ms * self.samplerate / 1000.0

    # ---- annotations --------------------------------------------------

    def frame_out(self, w, ss, es, cmd, payload):
        text = describe(cmd, payload)
        self.put(ss, es, self.out_ann, [ANN_FRAME_APP if w.to_dtu else ANN_FRAME_DTU,
                                        [w.label + ' ' + text, text, COMMANDS.get(cmd, '0x%02X' % cmd)]])

    def fault_out(self, w, ss, es, name, detail):
        self.put(ss, es, self.out_ann, [ANN_FAULT_APP if w.to_dtu else ANN_FAULT_DTU,
                                        ['%s FAULT %s: %s' % (w.label, name, detail), name + ': ' + detail, name]])

    # ---- the tap's recogniser ------------------------------------------

    def feed(self, w, b, ss, es):
        if w.in_payload:
            w.frame.append((b, ss, es))
            if len(w.frame) == HEADER + w.length:
                self.finish(w)
            return
        if not w.frame:
            if b == SYNC[0]:
                w.frame.append((b, ss, es))
            else:
                self.add_stray(w, (b, ss, es))
            return
        w.frame.append((b, ss, es))
        self.on_header_byte(w)

    def on_header_byte(self, w):
        n = len(w.frame)
        b = w.frame[-1][0]
        if n <= len(SYNC):
            if b != SYNC[n - 1]:
                self.reject(w)
            return
        if n == 4 and not accepts(w.to_dtu, b):
            self.fault_out(w, w.frame[0][1], w.frame[-1][2], 'rejected command', '0x%02X after 55 FF AA' % b)
            self.reject(w)
            return
        if n < HEADER:
            return
        want = (w.frame[5][0] + w.frame[6][0]) & 0xFF
        if b != want:
            self.fault_out(w, w.frame[0][1], w.frame[-1][2], 'bad check byte',
                           '%s, %02X where %02X belongs' % (self.header_text(w), b, want))
            self.reject(w)
            return
        self.flush_stray(w)
        w.length = w.frame[5][0] | w.frame[6][0] << 8
        if w.length == 0:
            self.finish(w)
        else:
            w.in_payload = True

    def add_stray(self, w, byte):
        w.stray.append(byte)
        if len(w.stray) >= STRAY_RUN_MAX:
            self.flush_stray(w)

    def reject(self, w):
        first, rest = w.frame[0], w.frame[1:]
        w.frame = []
        self.add_stray(w, first)
        for b, ss, es in rest:
            self.feed(w, b, ss, es)

    def flush_stray(self, w):
        if w.stray:
            self.fault_out(w, w.stray[0][1], w.stray[-1][2], 'stray bytes', hex_bytes([b for b, _, _ in w.stray]))
            w.stray = []

    def header_text(self, w):
        return 'header ' + hex_bytes([b for b, _, _ in w.frame[:HEADER]])

    def finish(self, w):
        cmd = w.frame[3][0]
        payload = [b for b, _, _ in w.frame[HEADER:]]
        empty_data = cmd == 0x01 and not payload
        if not empty_data:
            self.end_empty_run(w)
        for first, last, texts in fields(cmd, w.frame):
            self.put(w.frame[first][1], w.frame[last][2], self.out_ann,
                     [ANN_FIELD_APP if w.to_dtu else ANN_FIELD_DTU, texts])
        self.frame_out(w, w.frame[0][1], w.frame[-1][2], cmd, payload)
        if empty_data:
            if w.empty_run == 0:
                w.empty_from = w.frame[0][1]
            w.empty_run += 1
        w.frame, w.in_payload, w.length = [], False, 0

    def end_empty_run(self, w):
        if w.empty_run >= 2:
            self.fault_out(w, w.empty_from, w.last_es, 'empty data frames', 'a run of %d' % w.empty_run)
        w.empty_run = 0

    # The line has been quiet for the DTU's quiet time: a frame begun is cut
    # short, stray bytes told, a run of empty frames ended.
    def quiet(self, w):
        if w.in_payload or len(w.frame) >= 4:
            what = self.header_text(w)
            if w.in_payload:
                what += ', %d of %d payload bytes' % (len(w.frame) - HEADER, w.length)
            self.flush_stray(w)
            self.fault_out(w, w.frame[0][1], w.frame[-1][2], 'cut short', what)
        else:
            for byte in w.frame:
                self.add_stray(w, byte)
            self.flush_stray(w)
        w.frame, w.in_payload, w.length = [], False, 0
        self.end_empty_run(w)

    def pending(self, w):
        return bool(w.frame or w.stray or w.empty_run)

    # ---- the wire's timing ---------------------------------------------

    def end_piece(self, w):
        if w.piece:
            n = len(w.piece)
            self.put(w.piece[0][0], w.piece[-1][1], self.out_ann,
                     [ANN_PIECE, ['%s piece %d %s' % (w.label, n, 'byte' if n == 1 else 'bytes'), '%d' % n]])
            w.piece = []

    def byte_time(self):
        return self.samples(10 * 1000.0 / 230400)

    # The line of w has been idle up to sample `at`: after a byte's time the
    # piece is over; after the DTU's quiet time what the recogniser holds is
    # given up.
    def idle_until(self, w, at):
        if w.last_es is None:
            return
        if at - w.last_es > self.byte_time():
            self.end_piece(w)
        quiet = self.samples(self.options['quiet_ms'])
        if at - w.last_es < quiet or not self.pending(w):
            return
        if w.frame:
            self.put(w.last_es, int(w.last_es + quiet), self.out_ann,
                     [ANN_STALL, ['%s pause of %d ms in a frame: the DTU\'s quiet time, the frame is given up'
                                  % (w.label, self.options['quiet_ms']), 'stall']])
        self.quiet(w)

    def on_byte(self, w, b, ss, es):
        gap = ss - w.last_es if w.last_es is not None else 0
        self.idle_until(w, ss)
        if gap > self.byte_time():
            if w.frame and ss - w.last_es < self.samples(self.options['quiet_ms']):
                ms = (ss - w.last_es) * 1000.0 / self.samplerate
                self.put(w.last_es, ss, self.out_ann,
                         [ANN_PAUSE, ['%s pause %.2f ms in a frame' % (w.label, ms), '%.2f ms' % ms]])
        w.piece.append((ss, es))
        w.last_es = es
        self.feed(w, b, ss, es)

    def decode(self, ss, es, data):
        ptype, rxtx, pdata = data
        if not self.samplerate:
            return
        w = self.ways[rxtx]
        if ptype == 'IDLE':
            self.idle_until(w, es)
        elif ptype == 'BREAK':
            # What the kernel counts in serial_breaks, and the tap says as serial errors.
            self.fault_out(w, ss, es, 'serial errors', 'a break on the line')
        elif ptype == 'FRAME':
            value, valid = pdata
            if not valid:
                self.fault_out(w, ss, es, 'serial errors', 'a framing error in byte %02X' % (value & 0xFF))
            self.on_byte(w, value & 0xFF, ss, es)
