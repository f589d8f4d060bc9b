/* SPDX-License-Identifier: MIT */
/* A program built against an installed libzeldtu. */
#include <stdio.h>
#include <zeldtu.h>

int main(void) {
    unsigned char b[1];
    if (serial_read(-1, b, 1) != -1 || zeldtu_dog(0) != 0) return 1;
    puts("consumer: ok");
    return 0;
}
