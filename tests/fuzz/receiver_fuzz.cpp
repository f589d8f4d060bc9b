// SPDX-License-Identifier: MIT
// Fuzzes the receiver through a real descriptor.  The input is either raw
// chunks fed to the line with the capacity of each call (first byte even), or
// a description of a well-formed frame stream (first byte odd), whose data
// payloads must come out exactly.
//
// Raw records:        [chunk length][capacity - 1][calls - 1 (mod 4)][chunk bytes]
// Structured records: [kind][length][payload bytes]: kind mod 4 is 0 or 1 for a
// data frame, 2 for an empty data frame, 3 for another command (2 to 6).
// In the structured mode every call is also checked to take nothing beyond
// the end of the frame it works on: the rest stays in the port.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/frame.hpp"
#include "link/link.hpp"
#include "zeldtu.h"

// The writer's pacing and the pause after a restart frame only slow the
// fuzzer down.
extern "C" int clock_nanosleep(clockid_t, int, const struct timespec*, struct timespec*) { return 0; }

namespace {

using Bytes = std::vector<uint8_t>;

struct Line {
    int lib = -1, far = -1;
    Line() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
        lib = sv[0];
        far = sv[1];
        fcntl(lib, F_SETFL, O_NONBLOCK);
        fcntl(far, F_SETFL, O_NONBLOCK);
    }
    void put(const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t w = write(far, p, n);
            if (w <= 0) abort();  // the socket buffer is far larger than any input
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    // Restart frames the receiver sent towards the DTU.
    void drain_far_only() {
        uint8_t b[4096];
        while (read(far, b, sizeof b) > 0) {
        }
    }
    // Everything, between inputs.
    void drain_far() {
        drain_far_only();
        uint8_t b[4096];
        while (read(lib, b, sizeof b) > 0) {
        }
    }
};

void check_globals() {
    if (proto_state < PROTO_SYNC || proto_state > PROTO_PAYLOAD || head_num < 0 || head_num > 2 || len_num < 0 ||
        len_num > 1 || data_len < 0 || data_len > 65535 || mode < 0 || mode > 6 || readError < 0) {
        fprintf(stderr, "globals out of range: state %d head %d len_num %d data_len %d mode %d readError %d\n",
                proto_state, head_num, len_num, data_len, mode, readError);
        abort();
    }
}

// One call with a buffer of exactly size bytes, so that the address
// sanitizer sees any write past it.
int call(int fd, int size, Bytes* out) {
    auto* buf = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
    const int r = serial_read(fd, buf, size);
    if (r < 0 || r > size) {
        fprintf(stderr, "result %d for capacity %d\n", r, size);
        abort();
    }
    check_globals();
    if (out != nullptr) out->insert(out->end(), buf, buf + r);
    free(buf);
    return r;
}

void run_raw(Line& line, const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i + 3 <= n) {
        const size_t len = p[i];
        const int size = p[i + 1] + 1;
        const int calls = (p[i + 2] & 3) + 1;
        i += 3;
        const size_t take = len < n - i ? len : n - i;
        line.put(p + i, take);
        i += take;
        for (int c = 0; c < calls; ++c) call(line.lib, size, nullptr);
        line.drain_far_only();
    }
}

uint32_t next(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void run_structured(Line& line, const uint8_t* p, size_t n) {
    Bytes stream, expected;
    std::vector<size_t> ends;  // stream offsets just past each frame
    size_t frames = 0;
    uint32_t rng = 2463534242u;
    for (size_t i = 0; i + 2 <= n;) {
        const uint8_t kind = p[i] & 3;
        const uint8_t cmd = kind == 3 ? static_cast<uint8_t>(2 + (p[i] >> 2) % 5) : DTU_CMD_DATA;
        size_t len = p[i + 1];
        i += 2;
        len = len < n - i ? len : n - i;
        Bytes payload(p + i, p + i + (kind == 2 ? 0 : len));
        if (kind != 2) i += len;
        if (cmd == DTU_CMD_DATA) expected.insert(expected.end(), payload.begin(), payload.end());
        const zeldtu::Header h = zeldtu::make_header(cmd, static_cast<uint16_t>(payload.size()));
        stream.insert(stream.end(), h.begin(), h.end());
        stream.insert(stream.end(), payload.begin(), payload.end());
        ends.push_back(stream.size());
        rng += static_cast<uint32_t>(len * 2654435761u + kind);
        ++frames;
    }
    Bytes got;
    size_t put = 0, consumed = 0, next_end = 0;
    auto checked_call = [&] {
        const int r = call(line.lib, static_cast<int>(1 + next(rng) % 300), &got);
        int waiting = 0;
        ioctl(line.lib, FIONREAD, &waiting);
        const size_t now = put - static_cast<size_t>(waiting);
        while (next_end < ends.size() && ends[next_end] <= consumed) ++next_end;
        if (next_end < ends.size() && now > ends[next_end]) {
            fprintf(stderr, "a call took bytes %zu to %zu, across the frame end at %zu\n", consumed, now, ends[next_end]);
            abort();
        }
        consumed = now;
        line.drain_far_only();
        return r;
    };
    for (size_t off = 0; off < stream.size();) {
        const size_t chunk = 1 + next(rng) % 600;
        const size_t take = chunk < stream.size() - off ? chunk : stream.size() - off;
        line.put(stream.data() + off, take);
        off += take;
        put += take;
        for (uint32_t c = next(rng) % 4; c > 0; --c) checked_call();
    }
    for (size_t zeros = 0; zeros < frames + 2;) {
        if (checked_call() == 0) ++zeros;
    }
    if (got != expected) {
        fprintf(stderr, "delivered %zu bytes, expected %zu\n", got.size(), expected.size());
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Line line;
    if (size < 1) return 0;
    zeldtu::reset_receiver();
    line.drain_far();
    if ((data[0] & 1) == 0) {
        run_raw(line, data + 1, size - 1);
    } else {
        run_structured(line, data + 1, size - 1);
    }
    return 0;
}
