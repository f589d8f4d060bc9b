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
 * zeldtu_send_data() / zeldtu_send_withid() send, zeldtu_rceive_data() polls
 * for received data, zeldtu_dog() keeps the link alive, and zeldtu_destroy()
 * closes the port.
 *
 * Threading: none.  The receiver state and the settings record are process
 * globals without locks: one open port per process, driven from one thread.
 * All waiting is done by sleeping in the calling thread.
 *
 * Results: every call returns an int.  -1 means refused arguments or a failed
 * port set-up; other results are byte counts, a descriptor, or 0.  errno is
 * not part of the interface.
 *
 * Stack: zeldtu_send_withid() uses a 20 KiB buffer on the caller's stack.
 */
#ifndef ZELDTU_H
#define ZELDTU_H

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
/* Bytes taken from the port by one receiver read. */
#define DTU_READ_CHUNK  10240
/* A half-received frame is abandoned once the line has been quiet this long (ms). */
#define DTU_QUIET_MS    100
/* The writer gives up on a port that takes no byte for this long (ms). */
#define DTU_STALL_MS    1000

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

/* Receiver state; see PROTO_*.  readError counts empty data frames since the
 * last data frame with a payload. */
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
 * empty or the port could not be opened and set up.  Blocks until the DTU
 * answers a probe; there is no time limit.  Terminal set-up problems that do
 * not prevent use of the port are reported on stderr through perror().
 */
ZELDTU_API int zeldtu_create(int baud, dtu_line_format fmt, uint8_t line_flag, uint16_t word1, uint16_t word2,
                  const char *device, const char *init_string);

/* Close the port.  Returns 0, whatever close() reported. */
ZELDTU_API int zeldtu_destroy(int fd);

/*
 * Send len bytes of data in data frames of at most 250 payload bytes
 * (len 0 sends one empty data frame).
 *
 * Returns the number of payload bytes in the frames that went out whole; it
 * stops at the first frame that did not.  Returns -1, sending nothing, when
 * len < 0 or data is NULL with len > 0.
 */
ZELDTU_API int zeldtu_send_data(int fd, const void *data, int len);

/*
 * Send one data frame whose payload is the byte id (its low 8 bits) followed
 * by len bytes of data.
 *
 * Returns the bytes written, len + 9 when the frame went out whole.  Returns
 * -1, sending nothing, when len < 0, len > 20471, or data is NULL with len > 0.
 */
ZELDTU_API int zeldtu_send_withid(int fd, const void *data, int len, int id);

/* Same as serial_read(). */
ZELDTU_API int zeldtu_rceive_data(int fd, void *buf, int size);

/*
 * Poll for received data; never waits.
 *
 * Returns the number of data-frame payload bytes placed at the start of buf
 * (1 to size), or 0 when there are none this time (nothing waiting, a frame
 * still incomplete, a frame of another command, an empty data frame), or -1
 * when fd is -1, buf is NULL or size < 1.
 *
 * Nothing received is lost: a payload longer than size arrives over several
 * calls, and bytes read beyond the current frame are kept for later calls on
 * the same descriptor.  Each call delivers from at most one frame.  A
 * half-received frame is abandoned once the line has been quiet for
 * DTU_QUIET_MS.  From the tenth empty data frame in a row on, each further one
 * makes the receiver send a restart frame and pause 10 ms.
 */
ZELDTU_API int serial_read(int fd, void *buf, int size);

/* Send the keep-alive frame.  Returns 8 when it went out whole, 0 for fd 0. */
ZELDTU_API int zeldtu_dog(int fd);

#ifdef __cplusplus
}
#endif

#endif /* ZELDTU_H */
