/* SPDX-License-Identifier: MIT */
/*
 * libzeldtu: drive a DTU (data transfer unit) over a serial port.
 *
 * Everything that crosses the line is a frame:
 *
 *     55 FF AA  cmd  01  len_lo len_hi  sum  payload[len]
 *
 * where len is the payload length (little-endian) and sum is
 * (len_lo + len_hi) mod 256.  The host link runs at 230400 baud, 8N1, with
 * RTS/CTS flow control; the line settings given to zeldtu_create() are sent
 * to the DTU in its configuration frame, not applied to the host port.
 *
 * Usage: zeldtu_create() opens the port and runs the start-up handshake; then
 * zeldtu_send_data() / zeldtu_send_withid() send, zeldtu_rceive_data()
 * receives, zeldtu_dog() keeps the link alive, and zeldtu_destroy() closes the
 * port.  zeldtu_counters() tells what the link went through since the start-up
 * (frames sent whole and short, bytes skipped, headers rejected, hang-ups, the
 * kernel's serial error counts), for a board that no tap can watch.
 *
 * Waiting for the DTU: zeldtu_rceive_data() does not wait for the DTU to
 * send; wait on the descriptor (poll for POLLIN, level-triggered) and call it
 * while it returns more than 0.  The receiver takes from the port only what
 * the frame it is working on needs, so the descriptor is readable exactly
 * when there is more to receive.  While a frame is half received
 * (proto_state is not PROTO_SYNC, or head_num is not 0), give poll a timeout
 * of DTU_QUIET_MS, so that a frame the DTU cut short is given up by the call
 * that then finds nothing.  POLLHUP or POLLERR in revents means the line is
 * gone (a pseudo-terminal whose far end closed, a serial adapter unplugged):
 * poll then reports it at once and every call returns 0, so stop waiting,
 * call zeldtu_destroy(), and zeldtu_create() again once the line is back:
 *
 *     struct pollfd p = {fd, POLLIN, 0};
 *     for (;;) {
 *         int mid = proto_state != PROTO_SYNC || head_num != 0;
 *         poll(&p, 1, mid ? DTU_QUIET_MS : -1);
 *         while ((n = zeldtu_rceive_data(fd, buf, sizeof buf)) > 0)
 *             use(buf, n);
 *         if (p.revents & (POLLHUP | POLLERR))
 *             break;  // the line is gone
 *     }
 *     zeldtu_destroy(fd);
 *
 * The other half: a line that went away comes back (an adapter plugged in
 * again, a DTU powered up again).  Destroy, wait for the device to be there
 * again, and create again; zeldtu_create() returns -1 at once when the line
 * goes away during the start-up, so that too is a wait for the device.  A
 * whole program that rides out an unplug (a udev rule can give the adapter a
 * name that stays the same across a replug; see the README):
 *
 *     #define _POSIX_C_SOURCE 200809L
 *     #include <poll.h>
 *     #include <stdio.h>
 *     #include <unistd.h>
 *     #include <zeldtu.h>
 *
 *     // The device is not there while it is unplugged, and a line that goes
 *     // away during the start-up makes zeldtu_create() return -1.
 *     static int start(const char *device)
 *     {
 *         dtu_line_format fmt = {0, 8, 1, 0};
 *         for (;;) {
 *             while (access(device, R_OK | W_OK) != 0)
 *                 sleep(1);
 *             int fd = zeldtu_create(115200, fmt, 0, 50, 200, device, NULL);
 *             if (fd >= 0)
 *                 return fd;
 *             sleep(1);
 *         }
 *     }
 *
 *     int main(int argc, char **argv)
 *     {
 *         const char *device = argc > 1 ? argv[1] : "/dev/ttyS1";
 *         unsigned char buf[256];
 *         int n;
 *         for (;;) {
 *             int fd = start(device);
 *             zeldtu_send_data(fd, "hello", 5);
 *             struct pollfd p = {fd, POLLIN, 0};
 *             for (;;) {
 *                 int mid = proto_state != PROTO_SYNC || head_num != 0;
 *                 poll(&p, 1, mid ? DTU_QUIET_MS : -1);
 *                 while ((n = zeldtu_rceive_data(fd, buf, sizeof buf)) > 0)
 *                     fwrite(buf, 1, (size_t)n, stdout);
 *                 fflush(stdout);
 *                 if (p.revents & (POLLHUP | POLLERR))
 *                     break;  // the line is gone
 *             }
 *             zeldtu_destroy(fd);  // and wait for it to come back
 *         }
 *     }
 *
 * A gone line and a silent DTU: the library prints nothing on either, and
 * tells them apart by its results.  On a gone line (the port reports a
 * hang-up: POLLHUP or POLLERR, EIO, ENXIO or ENODEV, a read of end of file)
 * every call ends at once: zeldtu_create() returns -1 with the port closed,
 * the sending calls return what they return for a frame that did not go out
 * whole, the receiver returns 0, and poll's revents says POLLHUP or POLLERR.
 * A DTU that is there but never answers keeps zeldtu_create() waiting, as
 * long as it stays silent.
 *
 * Sending and receiving: the sending calls block the calling thread while
 * the bytes go out at wire speed, about 43 us a byte (a 250-byte frame takes
 * about 11 ms), plus up to DTU_STALL_MS for every stall of the line's flow
 * control; signals never shorten a send.  Nothing is received meanwhile, and
 * a DTU that talks back while a long send runs fills the port's input buffer
 * and then holds the line.  Send in pieces (zeldtu_send_data() frames of 250
 * bytes, say) and receive between them.
 *
 * Stalls: the DTU gives up a frame whose bytes stop for DTU_QUIET_MS.  The
 * writer hands a frame to the port in pieces over its wire time, so a
 * sending thread held up that long in the middle of a frame (a busy machine,
 * a stopped process) splits it on the line.  The writer sees that by its own
 * clock (DTU_QUIET_MS or more between two pieces of a frame, counted from
 * when the wire was through with the bytes before) and then writes nothing more of
 * that frame: the call returns as for a frame that did not go out whole, and
 * the line carries no tail of it for the DTU to skip.  After any frame that
 * did not go out whole, the port's next frame waits until the line has been
 * quiet for DTU_QUIET_MS, so that the DTU has given up the half frame before
 * the next one begins (it would take its bytes for the rest).  What was
 * counted as sent went out whole; sending again from there delivers the rest
 * once (only a hold-up in the instant between the writer's look at its clock
 * and the write of a frame's last piece escapes it).  A hold-up within
 * DTU_QUIET_MS leaves the frame whole, and the pieces after it keep their
 * pace.
 *
 * Pace: the pieces go on a schedule of their exact wire time; the pieces of
 * back-to-back calls are one stream, and a call after an idle line starts
 * its schedule when it is made.  A thread that wakes late hands over at once
 * what the wire would have carried since, as far as the wire has room within
 * the writer's lead: the most it queues ahead of the wire, which follows how
 * late the thread's wake-ups come (two pieces' wire time where they come on
 * time, up to DTU_LEAD_MS on a kernel whose sleeps end on a coarse tick).
 * For a full line on a busy board, run the sending thread under SCHED_FIFO
 * (see the README).
 *
 * Threading: none.  The receiver state and the settings record are process
 * globals without locks: one open port per process, driven from one thread.
 * All waiting is done in the calling thread: sleeping, or in the start-up,
 * waiting on the port for its pauses' end or a hang-up.
 *
 * Results: every call returns an int.  -1 means refused arguments or a failed
 * port set-up; other results are byte counts, a descriptor, or 0.  errno is
 * not part of the interface.
 *
 * Stack: zeldtu_send_withid() uses a 20 KiB buffer on the caller's stack.
 */
#ifndef ZELDTU_H
#define ZELDTU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks what the shared library exports; empty for users of the header. */
#if defined(ZELDTU_BUILD) && defined(__GNUC__)
#define ZELDTU_API __attribute__((visibility("default")))
#else
#define ZELDTU_API
#endif

/* Command codes (frame byte 3). */
#define DTU_CMD_DATA    0x01 /* application data, both directions */
#define DTU_CMD_CONFIG  0x03 /* serial configuration for the DTU */
#define DTU_CMD_DOG     0x04 /* keep-alive */
#define DTU_CMD_PROBE   0x05 /* start-up probe */
#define DTU_CMD_RESTART 0x07 /* ask the DTU to restart */

/* Host link speed in baud; fixed. */
#define DTU_LINK_BAUD   230400
/* Buffer in which one data frame is built: 8 header bytes + up to 20472 payload bytes. */
#define DTU_FRAME_MAX   20480
/* The most bytes one receiving call takes from the port. */
#define DTU_READ_CHUNK  10240
/* A half-received frame is abandoned once the line has been quiet this long (ms). */
#define DTU_QUIET_MS    100
/* The writer gives up on a port that takes no byte for this long (ms). */
#define DTU_STALL_MS    1000
/* The most the writer queues ahead of the wire (ms): its lead, which follows
 * how late the sending thread's wake-ups come, never exceeds this. */
#define DTU_LEAD_MS     20

/* Receiver states (proto_state). */
#define PROTO_SYNC    0 /* looking for 55 FF AA */
#define PROTO_CMD     1 /* next byte is the command */
#define PROTO_SKIP    2 /* next byte is the fixed byte */
#define PROTO_LEN     3 /* taking the two length bytes */
#define PROTO_SUM     4 /* next byte is the header check byte */
#define PROTO_PAYLOAD 5 /* inside a frame's payload */

/* Line format for the DTU, passed by value to zeldtu_create(). */
typedef struct dtu_line_format {
    uint8_t parity;    /* 0 none, 1 odd, 2 even, 3 space, 4 mark */
    uint8_t data_bits; /* 5, 6, 7 or 8 */
    uint8_t stop_bits; /* 1 or 2 */
    uint8_t extra;     /* recorded in param.line_extra, never sent */
} dtu_line_format;

/* Settings record, filled by every zeldtu_create(). */
struct dtu_param {
    uint8_t cfg_flag;          /* 1; last byte of the configuration payload */
    const char *init_string;   /* the caller's pointer, not a copy */
    uint16_t word1;            /* configuration payload bytes 4-5 (big-endian) */
    uint16_t word2;            /* configuration payload bytes 6-7 (big-endian) */
    uint8_t ack[2];            /* handshake answer slot (first payload byte) */
    uint8_t cfg_frame[20];     /* the 17-byte configuration frame, then zeros */
    int baud;                  /* configuration payload bytes 0-2 (low 24 bits) */
    int parity;
    int data_bits;
    int stop_bits;
    int line_extra;
    int line_flag;             /* 1 sets bit 0x40 of the line byte */
};

ZELDTU_API extern struct dtu_param param;

/*
 * Receiver state, one set per process, 0 at load:
 *   proto_state  the recogniser's state, one of PROTO_*
 *   head_num     sync bytes matched while in PROTO_SYNC: 0, 1 (55) or 2 (55 FF)
 *   len_num      length bytes taken while in PROTO_LEN: 0 or 1
 *   data_len     payload length of the frame being received, 0 to 65535
 *   mode         command byte of the frame being (or last) received, 1 to 6
 *   readError    empty data frames since the last data frame with a payload;
 *                stops at INT_MAX
 * Only reading them is supported.  The receiver keeps bytes of its own
 * beside them (the header bytes received so far, the payload bytes taken),
 * and takes a value written from outside at its word: the next bytes are
 * read as the part of a header proto_state names (a header found wrong is
 * looked at again from its first byte), data_len (read as 0 to 65535) as the
 * length of the payload being received, mode as its command, readError as
 * the count of empty data frames so far.  The frame the receiver was on is
 * lost, and what follows is read as after noise on the line.
 * zeldtu_create() clears them all.
 */
ZELDTU_API extern int proto_state, head_num, len_num, data_len, mode, readError;

/*
 * Open the serial device, set it up (230400 8N1, RTS/CTS, raw, non-blocking),
 * run the start-up handshake and send the DTU its configuration.
 *
 *   baud, fmt, line_flag, word1, word2: sent to the DTU in the configuration
 *       frame; see dtu_line_format.
 *   device: path of the serial device.
 *   init_string: NUL-terminated text sent as data after the configuration, or
 *       NULL / "" for none.
 *
 * Returns the port's descriptor (1 or more), or -1 when device is NULL or
 * empty, the port could not be opened and set up, or the line went away
 * during the start-up (in its pauses, a try, the configuration or the init
 * text; it ends then at once, the port closed), or the configuration frame
 * or a frame of the init text did not go out whole three times (each time a
 * stall of the sending thread split it, or the line's flow control held it
 * for DTU_STALL_MS; the DTU gives such a frame up, and it is sent again once
 * the line has been quiet for DTU_QUIET_MS).  Terminal set-up
 * problems that do not prevent use of the port are reported on stderr
 * through perror().
 *
 * The handshake: a restart frame and 2 s, then a keep-alive and a probe
 * frame once a second; the DTU answers a probe with a frame whose first
 * payload byte is 0x01, 0x81 or 0x51.  Each try takes one whole frame from the
 * port and, after the try's pause, looks at its first payload byte only.  Once
 * it finds the answer, the rest of that frame and whatever else waits in the
 * port are read and thrown away: frames that arrive before the configuration
 * is sent belong to the handshake and never reach the application, and the
 * receiver starts idle.  After twelve tries unanswered it starts over with a
 * restart.
 *
 * How long it takes: 4 s against a DTU that answers a probe at once (the
 * first try's read comes before the answer, the second try takes it); 3 s
 * when the answer is already waiting at the first try's read (one sent
 * before the probe arrived, or on a pseudo-terminal, where bytes take no
 * wire time); longer against a DTU that sends other frames during the
 * handshake, since each try takes one frame and the answer waits behind them
 * (10 s against a data frame every 300 ms).  There is no time limit while
 * the line is there, and signals never shorten its pauses.
 *
 * Resets: param is filled from the arguments first, then, once the port is
 * open, its answer slot (ack) and the whole receiver state (the globals
 * above, readError and mode included) are cleared, so that nothing of an
 * earlier start-up counts for this one.
 */
ZELDTU_API int zeldtu_create(int baud, dtu_line_format fmt, uint8_t line_flag, uint16_t word1, uint16_t word2,
                  const char *device, const char *init_string);

/* Close the port, dropping the header bytes the receiver holds from it (the
 * globals keep their values).  Returns 0, whatever close() reported. */
ZELDTU_API int zeldtu_destroy(int fd);

/*
 * Send len bytes of data in data frames of at most 250 payload bytes
 * (len 0 sends one empty data frame).  Blocks while they go out; see
 * "Sending and receiving" above.
 *
 * Returns the number of payload bytes in the frames that went out whole; it
 * stops at the first frame that did not (a line gone, a port that took
 * nothing for DTU_STALL_MS, a frame split by a stall: see "Stalls" above).
 * Returns -1, sending nothing, when
 * len < 0 or data is NULL with len > 0.
 */
ZELDTU_API int zeldtu_send_data(int fd, const void *data, int len);

/*
 * Send one data frame whose payload is the byte id (its low 8 bits) followed
 * by len bytes of data.
 *
 * Returns the bytes written, len + 9 when the frame went out whole, fewer
 * when it did not (a frame split by a stall counts as not whole).  Returns
 * -1, sending nothing, when len < 0, len > 20471, or data is NULL with len > 0.
 */
ZELDTU_API int zeldtu_send_withid(int fd, const void *data, int len, int id);

/*
 * Receive data from the DTU; never waits for it to send.
 *
 *   fd: the descriptor from zeldtu_create().
 *   buf, size: where the payload goes, and how much it holds (1 or more).
 *
 * Returns the number of data-frame payload bytes placed at the start of buf
 * (1 to size), or 0 when there are none this time (nothing waiting, a frame
 * still incomplete, a frame of another command, an empty data frame), or -1
 * when fd is -1, buf is NULL or size < 1.
 *
 * Each call works on one frame and takes from the port only what that frame
 * needs, at most DTU_READ_CHUNK bytes: a payload longer than size arrives over
 * several calls, and the next frame waits in the port.  Nothing received is
 * lost.  Wait on the descriptor as told at the top of this header.
 *
 * A half-received frame is given up by the first call that finds nothing
 * once the line has been quiet for DTU_QUIET_MS.  From the tenth empty data
 * frame in a row on, each further one makes the call send a restart frame and
 * pause 10 ms; the send waits, as every send does, while the line's flow
 * control holds it, up to DTU_STALL_MS, so such a call can take up to
 * DTU_STALL_MS + 10 ms.  A call on another descriptor than the one before
 * ends the frame the receiver was on (the header bytes it held are dropped):
 * the rest of that frame stays in its port, and a later call on that
 * descriptor reads it as new bytes, looking in them for a header.
 */
ZELDTU_API int zeldtu_rceive_data(int fd, void *buf, int size);

/* The receiver under its own name: the same as zeldtu_rceive_data(). */
ZELDTU_API int serial_read(int fd, void *buf, int size);

/* Send the keep-alive frame.  Returns 8 when it went out whole, the bytes
 * written (fewer) when it did not, 0 for fd 0. */
ZELDTU_API int zeldtu_dog(int fd);

/*
 * The link's counters: what the library sent and received since the last
 * zeldtu_create(), for an application to report where no tap can watch the
 * line.  Process globals, as the receiver state is; each count is 64 bits.
 * Frames are counted by the writer's and the receiver's own decisions, so
 * counting costs no system call on the sending and receiving paths.
 *
 * The record grows at its end: size is always its first member, and
 * zeldtu_counters() sets it to the bytes it filled, so that a program built
 * against a later header can tell which members an older library filled.
 * In C++ the record is named struct zeldtu_counters (the call of the same
 * name hides the bare one), as with struct stat and stat().
 */
struct zeldtu_counters {
    uint32_t size;           /* bytes of the record the call filled */
    uint32_t serial_counts;  /* 1 when the port's driver keeps the kernel's
                                error counts (serial_* below), 0 when it has
                                none (a pseudo-terminal; ch341, pl2303) */
    /* Sending: every frame the library writes, the start-up's included. */
    uint64_t frames_sent;        /* frames that went out whole */
    uint64_t bytes_sent;         /* their bytes, headers included */
    uint64_t frames_short;       /* frames that did not go out whole: a short
                                    write, a port that took nothing for
                                    DTU_STALL_MS, a line gone, a stall */
    uint64_t frames_split;       /* of frames_short, those split by a stall of
                                    the sending thread (DTU_QUIET_MS or more
                                    between two pieces) */
    uint64_t longest_stall_ms;   /* the longest of those stalls */
    /* Receiving. */
    uint64_t data_frames_received;    /* data frames with a payload */
    uint64_t payload_bytes_received;  /* their payload bytes */
    uint64_t bytes_skipped;      /* bytes outside frames: noise, rejected
                                    headers, a header cut short */
    uint64_t headers_bad_check;  /* headers rejected for their check byte */
    uint64_t headers_bad_command; /* headers rejected for their command byte */
    uint64_t empty_data_frames;  /* data frames without a payload */
    uint64_t restarts_sent;      /* restart frames the receiver sent for a run
                                    of empty data frames */
    uint64_t hangups;            /* the line seen gone (a port stays gone:
                                    at most 1 until the next zeldtu_create) */
    /* The kernel's counts for the port since zeldtu_create() (TIOCGICOUNT:
       8250 UARTs, ftdi_sio, cp210x, cdc-acm), read by zeldtu_counters()
       itself; after zeldtu_destroy() they keep the last values read. */
    uint64_t serial_overrun;         /* characters lost in the UART's FIFO */
    uint64_t serial_framing;         /* framing errors */
    uint64_t serial_parity;          /* parity errors */
    uint64_t serial_buffer_overrun;  /* characters lost in the tty's buffer */
    uint64_t serial_breaks;          /* breaks received */
};

/*
 * Copy the counters into out, at most size bytes of them (pass
 * sizeof *out).  Returns 0, with out->size set to the bytes filled, or -1,
 * filling nothing, when out is NULL or size is smaller than the first
 * version of the record (this header's sizeof(struct zeldtu_counters)).
 * It is cheap: one ioctl() on the port for the kernel's counts, none on a
 * port closed by zeldtu_destroy().
 */
ZELDTU_API int zeldtu_counters(struct zeldtu_counters *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZELDTU_H */
