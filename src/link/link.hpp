// SPDX-License-Identifier: MIT
// Internal entry points of the link layer, shared with the start-up code.
#pragma once

namespace zeldtu {

// The one output path: writes one frame of len bytes in pieces of at most 16
// bytes, each handed to the driver on a wire-speed schedule.  Returns the
// bytes the driver accepted: len when the frame went out whole, fewer when
// it did not (the port failed or took nothing for DTU_STALL_MS, or a stall
// of the calling thread split the frame on the line); 0 for fd 0 or
// len <= 0.
int serial_write(int fd, const void* buf, int len);

// Writes one data frame around len payload bytes.  Returns len + 8 when it
// went out whole, the bytes accepted otherwise, or -1 (nothing written) when
// len is outside 0..20472, data is null with len > 0, or no buffer was had.
int send_frame(int fd, const void* data, int len);

// What a receiving call takes from a frame.
enum class Take {
    data,    // data-frame payloads are delivered, other frames skipped
    answer,  // every frame is taken whole and skipped (the start-up's read)
};

// One receiving call (serial_read is receive with Take::data).  Skipped
// payloads are stored in buf at their offset in the frame, as far as size
// allows, so that the first payload byte of a frame lands in buf[0].
int receive(int fd, void* buf, int size, Take take);

// Puts the receiver back into its initial state: globals 0, nothing held.
void reset_receiver();

// Ends the frame in progress and reads fd's port until it has nothing
// waiting, throwing the bytes away; the receiver is then in its initial state.
void discard_input(int fd);

// Drops the header bytes held from fd, leaving the exported globals alone.
void forget_port(int fd);

}  // namespace zeldtu
