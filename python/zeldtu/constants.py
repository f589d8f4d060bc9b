# SPDX-License-Identifier: MIT
"""The constants of include/zeldtu.h that a program using the library needs.

The test suite checks them against the header."""

DTU_CMD_DATA = 0x01
DTU_CMD_CONFIG = 0x03
DTU_CMD_DOG = 0x04
DTU_CMD_PROBE = 0x05
DTU_CMD_RESTART = 0x07

DTU_LINK_BAUD = 230400
DTU_FRAME_MAX = 20480
DTU_READ_CHUNK = 10240
DTU_QUIET_MS = 100
DTU_STALL_MS = 1000
DTU_LEAD_MS = 20

PROTO_SYNC = 0
PROTO_CMD = 1
PROTO_SKIP = 2
PROTO_LEN = 3
PROTO_SUM = 4
PROTO_PAYLOAD = 5
