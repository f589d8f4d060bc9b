/* SPDX-License-Identifier: MIT */
/* libstdc++'s configuration headers test glibc's version with this macro;
 * under musl there is no glibc to be of any version. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(maj, min) 0
#endif
