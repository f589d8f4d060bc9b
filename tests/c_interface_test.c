/* SPDX-License-Identifier: MIT */
/*
 * The whole C interface end to end, in C alone: it needs nothing but a C
 * library, so it runs on musl-based boards as on glibc ones.
 *
 *   c_interface_test          frames to a socketpair, and random streams
 *                             received as an application waiting on poll()
 *   c_interface_test DEVICE   also a start-up and a data round trip against
 *                             a DTU on DEVICE (zeldtu-sim, which echoes)
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "zeldtu.h"

static int passed, failed;

static void check(int ok, const char *what) {
    if (ok) {
        passed++;
    } else {
        failed++;
        fprintf(stderr, "FAIL: %s\n", what);
    }
}

static unsigned rng_state = 12345u;
static unsigned rnd(unsigned n) {
    rng_state = rng_state * 1103515245u + 12345u;
    return (rng_state >> 8) % n;
}

static void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

static size_t put_frame(unsigned char *out, unsigned char cmd, const unsigned char *p, size_t n) {
    const unsigned char h[8] = {0x55, 0xFF, 0xAA, cmd, 0x01, (unsigned char)(n & 0xFF), (unsigned char)(n >> 8),
                                (unsigned char)((n & 0xFF) + (n >> 8))};
    memcpy(out, h, 8);
    if (n > 0) memcpy(out + 8, p, n);
    return n + 8;
}

/* Everything the far end of a SOCK_SEQPACKET pair has received; the largest
 * packet in *largest. */
static size_t take_packets(int peer, unsigned char *out, size_t cap, size_t *largest) {
    size_t got = 0;
    *largest = 0;
    for (;;) {
        unsigned char pkt[256];
        const ssize_t n = recv(peer, pkt, sizeof pkt, MSG_DONTWAIT);
        if (n <= 0) return got;
        if ((size_t)n > *largest) *largest = (size_t)n;
        if (got + (size_t)n <= cap) memcpy(out + got, pkt, (size_t)n);
        got += (size_t)n;
    }
}

static void frames_on_the_line(void) {
    int sv[2];
    unsigned char data[300], want[400], got[400];
    size_t n, largest, w;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        check(0, "socketpair");
        return;
    }
    nonblocking(sv[0]);
    for (n = 0; n < sizeof data; n++) data[n] = (unsigned char)n;

    check(zeldtu_dog(sv[0]) == 8, "zeldtu_dog returns 8");
    n = take_packets(sv[1], got, sizeof got, &largest);
    check(n == 8 && memcmp(got, "\x55\xFF\xAA\x04\x01\x00\x00\x00", 8) == 0, "keep-alive frame bytes");

    check(zeldtu_send_withid(sv[0], "AB", 2, 7) == 11, "zeldtu_send_withid returns 11");
    n = take_packets(sv[1], got, sizeof got, &largest);
    check(n == 11 && memcmp(got, "\x55\xFF\xAA\x01\x01\x03\x00\x03\x07" "AB", 11) == 0, "id frame bytes");

    check(zeldtu_send_data(sv[0], data, 300) == 300, "zeldtu_send_data returns 300");
    w = put_frame(want, DTU_CMD_DATA, data, 250);
    w += put_frame(want + w, DTU_CMD_DATA, data + 250, 50);
    n = take_packets(sv[1], got, sizeof got, &largest);
    check(n == w && memcmp(got, want, w) == 0, "300 bytes as frames of 250 and 50");
    check(largest <= 16, "pieces of at most 16 bytes");

    check(zeldtu_send_data(sv[0], NULL, -1) == -1, "a negative length is refused");
    check(serial_read(-1, got, 4) == -1 && zeldtu_rceive_data(sv[0], NULL, 4) == -1 &&
              zeldtu_rceive_data(sv[0], got, 0) == -1,
          "receiving with refused arguments");
    close(sv[0]);
    close(sv[1]);
}

/* Data frames (some empty, some long), frames of other commands and noise,
 * written in random chunks; the application waits on the descriptor and
 * calls while calls return more than 0.  Exactly the data payloads arrive. */
static void random_streams(void) {
    enum { kStream = 60000 };
    static unsigned char stream[kStream], expected[kStream], got[kStream];
    int seed;
    for (seed = 1; seed <= 5; seed++) {
        int sv[2];
        size_t len = 0, want = 0, have = 0, off = 0;
        rng_state = (unsigned)seed;
        while (len < kStream - 1000) {
            unsigned char p[600];
            const unsigned kind = rnd(10);
            size_t n = 0, i;
            if (kind < 6) {
                n = rnd(20) == 0 ? 0 : 1 + rnd(sizeof p);
                for (i = 0; i < n; i++) p[i] = (unsigned char)rnd(256);
                memcpy(expected + want, p, n);
                want += n;
                len += put_frame(stream + len, DTU_CMD_DATA, p, n);
            } else if (kind < 8) {
                n = rnd(40);
                for (i = 0; i < n; i++) p[i] = (unsigned char)rnd(256);
                len += put_frame(stream + len, (unsigned char)(2 + rnd(5)), p, n);
            } else {
                for (n = 1 + rnd(30), i = 0; i < n; i++) stream[len++] = (unsigned char)(0x56 + rnd(0xAA));
            }
        }
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            check(0, "socketpair");
            return;
        }
        nonblocking(sv[0]);
        while (off < len) {
            const size_t c = 1 + rnd(700);
            const size_t chunk = c < len - off ? c : len - off;
            struct pollfd pf;
            unsigned char sink[64];
            if (write(sv[1], stream + off, chunk) != (ssize_t)chunk) break;
            off += chunk;
            pf.fd = sv[0];
            pf.events = POLLIN;
            while (poll(&pf, 1, 0) == 1) {
                int r;
                unsigned char buf[300];
                while ((r = zeldtu_rceive_data(sv[0], buf, 1 + (int)rnd(sizeof buf))) > 0) {
                    if (have + (size_t)r <= sizeof got) memcpy(got + have, buf, (size_t)r);
                    have += (size_t)r;
                }
            }
            while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
            } /* restart frames the receiver sent */
        }
        check(have == want && memcmp(got, expected, want) == 0, "a random stream arrives whole");
        close(sv[0]);
        close(sv[1]);
    }
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Takes whatever has arrived, waiting up to wait_ms for more. */
static size_t receive_for(int fd, unsigned char *out, size_t have, size_t cap, int wait_ms) {
    struct pollfd pf;
    int r;
    unsigned char buf[256];
    pf.fd = fd;
    pf.events = POLLIN;
    poll(&pf, 1, proto_state != PROTO_SYNC || head_num != 0 ? DTU_QUIET_MS : wait_ms);
    while ((r = zeldtu_rceive_data(fd, buf, sizeof buf)) > 0) {
        if (have + (size_t)r <= cap) memcpy(out + have, buf, (size_t)r);
        have += (size_t)r;
    }
    return have;
}

static void round_trip(const char *device) {
    enum { kData = 2000 };
    static unsigned char data[kData], want[kData + 4], got[kData + 4];
    const dtu_line_format fmt = {0, 8, 1, 0};
    size_t have = 0, i;
    double limit;
    const double start = now_s();
    const int fd = zeldtu_create(115200, fmt, 0, 50, 200, device, "ID01");
    check(fd >= 1, "zeldtu_create gives a descriptor");
    if (fd < 1) return;
    /* The restart's pause and one try's at the least: an answer read by the
       probe's own try (the library held up between its writes and its read)
       ends the start-up after 3 s, one read by the next try after 4 s. */
    check(now_s() - start >= 2.9, "the start-up keeps its pauses");
    check(param.cfg_frame[8] == 0x01 && param.cfg_frame[9] == 0xC2 && param.cfg_frame[10] == 0x00 &&
              param.cfg_frame[13] == 50 && param.cfg_frame[15] == 200,
          "the configuration frame");
    for (i = 0; i < kData; i++) data[i] = (unsigned char)rnd(256);
    memcpy(want, "ID01", 4);
    memcpy(want + 4, data, kData);
    for (i = 0; i < kData; i += 250) {
        const int n = kData - i < 250 ? (int)(kData - i) : 250;
        check(zeldtu_send_data(fd, data + i, n) == n, "a frame of data goes out whole");
        have = receive_for(fd, got, have, sizeof got, 0);
    }
    limit = now_s() + 10;
    while (have < sizeof want && now_s() < limit) have = receive_for(fd, got, have, sizeof got, 500);
    check(have == sizeof want && memcmp(got, want, sizeof want) == 0, "the init text and the data come back");
    check(zeldtu_dog(fd) == 8, "a keep-alive on the port");
    check(zeldtu_destroy(fd) == 0, "zeldtu_destroy returns 0");
}

int main(int argc, char **argv) {
    frames_on_the_line();
    random_streams();
    if (argc > 1) round_trip(argv[1]);
    printf("c_interface_test: %d passed, %d failed\n", passed, failed);
    return failed != 0;
}
