# SPDX-License-Identifier: MIT
'''
The DTU link of libzeldtu, stacked on the UART decoder (230400 baud, 8N1):
both directions' frames by command with their fields, the faults by the
names the tap zeldtu-spy gives them (stray bytes, bad check byte, rejected
command, cut short, empty data frames; serial errors for a framing error
or a break), and what only the wire shows: the
pieces a frame came in, the pauses between them, and a pause inside a frame
that reaches the DTU's quiet time, after which the receiver gives the half
frame up.

Channels: the UART decoder's TX is the application's line to the DTU
(app>dtu), its RX the DTU's (dtu>app).
'''

from .pd import Decoder
