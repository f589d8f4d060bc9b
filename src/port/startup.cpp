// SPDX-License-Identifier: MIT
// Start-up: the settings record, the handshake with the DTU, the
// configuration frame and the init string.
#include <cstring>

#include "link/counters.hpp"
#include "link/frame.hpp"
#include "link/link.hpp"
#include "port/startup.hpp"
#include "port/port.hpp"
#include "sys.hpp"

extern "C" {
struct dtu_param param;
}

namespace zeldtu {
namespace {

using startup::kAnswerWaitSeconds;
using startup::kRestartSettleSeconds;
using startup::kTriesPerCycle;

// The start-up's pauses wait on the port: a deadline on the monotonic clock,
// which signals do not cut short, or the line going away, which ends the
// start-up at once.  Returns false when the line went.
bool pause_seconds(int fd, unsigned s) {
    if (!sys::line_gone_before(fd, sys::add_ms(sys::now(), static_cast<int>(s) * 1000))) return true;
    count_hangup();
    return false;
}

// Sends one of the start-up's frames (send returns what the writer did of
// its size bytes) until it goes out whole, kFrameTries times at most: the
// DTU gives up a frame that did not, and the writer's next frame waits until
// it has.  A line gone ends it at once.
template <class Send>
bool sent_whole(int fd, int size, Send send) {
    for (int tries = 0; tries < startup::kFrameTries; ++tries) {
        if (send() == size) return true;
        if (sys::line_gone(fd)) {
            count_hangup();
            return false;
        }
    }
    return false;
}

void fill_param(int baud, dtu_line_format fmt, uint8_t line_flag, uint16_t word1, uint16_t word2,
                const char* init_string) {
    param.cfg_flag = 1;
    param.init_string = init_string;
    param.word1 = word1;
    param.word2 = word2;
    param.baud = baud;
    param.parity = fmt.parity;
    param.data_bits = fmt.data_bits;
    param.stop_bits = fmt.stop_bits;
    param.line_extra = fmt.extra;
    param.line_flag = line_flag;
}

// The handshake's own frames: a line gone is seen by the pause after them.
template <size_t N>
void write_frame(int fd, const std::array<uint8_t, N>& f) {
    serial_write(fd, f.data(), static_cast<int>(N));
}

bool dtu_answered() { return startup::is_answer(param.ack[0] | (static_cast<unsigned>(param.ack[1]) << 8)); }

// Restart the DTU, then probe it once a second; after twelve unanswered
// probes start over with a restart.  The answer to a probe is normally read
// on the try after it, once the pause has given the DTU time to reply.  A DTU
// that stays silent is waited for without end; a line that goes away ends
// the handshake (false) at the next pause, which comes within a second.
bool handshake(int fd) {
    for (;;) {
        write_frame(fd, kRestartFrame);
        if (!pause_seconds(fd, kRestartSettleSeconds)) return false;
        for (int tries = kTriesPerCycle;;) {
            write_frame(fd, kDogFrame);
            write_frame(fd, kProbeFrame);
            // One whole frame per try; its first payload byte is the answer.
            receive(fd, param.ack, 1, Take::answer);
            if (--tries == 0) break;
            if (!pause_seconds(fd, kAnswerWaitSeconds)) return false;
            if (dtu_answered()) return true;
        }
    }
}

bool send_configuration(int fd) {
    const ConfigFrame f = make_config_frame(
        {param.baud,
         line_byte({param.data_bits, param.stop_bits, param.parity, param.line_flag}),
         param.word1, param.word2, param.cfg_flag});
    memset(param.cfg_frame, 0, sizeof param.cfg_frame);
    memcpy(param.cfg_frame, f.data(), f.size());
    return sent_whole(fd, kConfigFrameSize, [&] { return serial_write(fd, param.cfg_frame, kConfigFrameSize); });
}

// A text too long for one frame goes out in order over several.
bool send_init_string(int fd, const char* s) {
    if (s == nullptr || s[0] == '\0') return true;
    size_t left = strlen(s);
    while (left > 0) {
        const int piece = left > static_cast<size_t>(kMaxPayload) ? kMaxPayload : static_cast<int>(left);
        if (!sent_whole(fd, piece + kHeaderSize, [&] { return send_frame(fd, s, piece); })) return false;
        s += piece;
        left -= static_cast<size_t>(piece);
    }
    return true;
}

// What the DTU sent during the handshake is the handshake's: the rest of
// the frame the answer was found in, and every frame after it.
bool start_up(int fd, const char* init_string) {
    if (!handshake(fd)) return false;
    discard_input(fd);
    return send_configuration(fd) && send_init_string(fd, init_string);
}

}  // namespace
}  // namespace zeldtu

extern "C" int zeldtu_create(int baud, dtu_line_format fmt, uint8_t line_flag, uint16_t word1, uint16_t word2,
                             const char* device, const char* init_string) {
    using namespace zeldtu;
    fill_param(baud, fmt, line_flag, word1, word2, init_string);
    const int fd = open_port(device);
    start_counting(fd);
    if (fd < 0) return -1;
    // An answer or a half frame left from an earlier start-up must not count
    // for this one.
    param.ack[0] = param.ack[1] = 0;
    reset_receiver();
    if (start_up(fd, init_string)) return fd;
    zeldtu_destroy(fd);  // the line went away, or a frame never went out whole
    return -1;
}
