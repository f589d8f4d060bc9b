/* SPDX-License-Identifier: MIT */
/* The public header compiles as C99 and links against the shared library. */
#include "zeldtu.h"

#include <stdio.h>

/* Checks what can be seen through the C header without opening a port: the results of calls with
   refused or empty arguments, the starting values of the exported receive state and of param, and
   the size rule of the counters. Any failed check makes the exit status 1. */
int main(void) {
    dtu_line_format fmt = {0, 8, 1, 0};
    unsigned char buf[4];
    int failures = 0;
    (void)fmt;
    if (serial_read(-1, buf, sizeof buf) != -1) failures++;
    if (zeldtu_rceive_data(-1, buf, sizeof buf) != -1) failures++;
    if (zeldtu_dog(0) != 0) failures++;
    if (zeldtu_send_data(0, buf, -1) != -1) failures++;
    if (zeldtu_send_withid(0, NULL, 1, 0) != -1) failures++;
    if (proto_state != PROTO_SYNC || head_num || len_num || data_len || mode || readError) failures++;
    if (param.cfg_flag != 0 || sizeof param.cfg_frame != 20) failures++;
    {
        struct zeldtu_counters c;
        /* A size of 0 beforehand shows that neither refused call wrote to c; the accepted call
           must then fill it in. */
        c.size = 0;
        if (zeldtu_counters(NULL, sizeof c) != -1 || zeldtu_counters(&c, sizeof c - 1) != -1 || c.size != 0) failures++;
        if (zeldtu_counters(&c, sizeof c) != 0 || c.size != sizeof c || c.frames_sent != 0) failures++;
    }
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures != 0;
}
