// SPDX-License-Identifier: MIT
// The data frame sender: application data wrapped in data frames and written
// through the paced writer.
#include <cstdlib>
#include <cstring>

#include "link/frame.hpp"
#include "link/link.hpp"

namespace zeldtu {

// Returns serial_write()'s count, header included, so a frame went out whole only when the result
// is len + kHeaderSize. A len of 0 sends a bare header.
int send_frame(int fd, const void* data, int len) {
    if (len < 0 || len > kMaxPayload || (data == nullptr && len > 0)) return -1;
    auto* frame = static_cast<uint8_t*>(malloc(DTU_FRAME_MAX));
    if (frame == nullptr) return -1;
    const Header h = make_header(DTU_CMD_DATA, static_cast<uint16_t>(len));
    memcpy(frame, h.data(), h.size());
    if (len > 0) memcpy(frame + kHeaderSize, data, static_cast<size_t>(len));
    const int r = serial_write(fd, frame, len + kHeaderSize);
    free(frame);
    return r;
}

}  // namespace zeldtu

using zeldtu::send_frame;

// Counts payload bytes of whole frames only: a piece cut short ends the loop and adds nothing,
// though part of it may have reached the line.
extern "C" int zeldtu_send_data(int fd, const void* data, int len) {
    if (len < 0 || (data == nullptr && len > 0)) return -1;
    const auto* p = static_cast<const uint8_t*>(data);
    int sent = 0;
    // Tested at the end so that a len of 0 still sends one empty frame.
    do {
        const int piece = len - sent > zeldtu::kSendPiece ? zeldtu::kSendPiece : len - sent;
        if (send_frame(fd, p + sent, piece) != piece + zeldtu::kHeaderSize) break;
        sent += piece;
    } while (sent < len);
    return sent;
}

extern "C" int zeldtu_send_withid(int fd, const void* data, int len, int id) {
    // One byte less than a full payload, since the id takes the first.
    if (len < 0 || len > zeldtu::kMaxPayload - 1 || (data == nullptr && len > 0)) return -1;
    uint8_t payload[DTU_FRAME_MAX];
    memset(payload, 0, sizeof payload);
    // Only the low eight bits travel: an id of 300 goes out as 44.
    payload[0] = static_cast<uint8_t>(id);
    if (len > 0) memcpy(payload + 1, data, static_cast<size_t>(len));
    // Unlike zeldtu_send_data(), the result counts header and id: 14 for 5 data bytes.
    return send_frame(fd, payload, len + 1);
}
