// SPDX-License-Identifier: MIT
// What the tools share on the command line: option values and the standard
// descriptors.
#pragma once

#include <cstdio>
#include <string>

namespace zeldtu::tools {

// Parses "8N1"-style line settings: data bits 5-8, parity N/O/E/S/M, stop
// bits 1-2.  Fills the parity code (0 none, 1 odd, 2 even, 3 space, 4 mark).
bool parse_line(const std::string& s, int& data_bits, int& parity, int& stop_bits);

// Parses a whole number within lo..hi: decimal, or hexadecimal after 0x.  A
// leading zero is decimal ("010" is ten).
bool parse_number(const char* s, long lo, long hi, long& out);

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no device or terminal the tool opens later gets one of those numbers and
// has its output written onto the line.  False if that fails.
bool ensure_std_descriptors();

// A descriptor that becomes readable once SIGINT or SIGTERM arrives (the
// handler writes to a pipe), so that a tool can wait for them in poll().
// SIGPIPE is ignored: a tool sees EPIPE instead.  -1 if no pipe was had.
int stop_signal_fd();

// Asks for SIGTERM when the parent dies, however it dies, so that a tool a
// test started ends with the test: its stop then runs as for any SIGTERM.
// A parent gone before the request was made is seen too.  The kernel sends
// it when the thread that started the tool ends.  False (said, after the
// tool's name) when the parent has gone or the request failed.
bool die_with_parent(const char* tool);

// Whether the device opens; if not, says why after the tool's name
// ("zeldtu-cat: /dev/ttyS9: No such file or directory"): the library's and
// the port set-up's own failures say no more than -1.
bool device_opens(const char* tool, const char* device);

// Sets a terminal up as the far end of the line: raw, at the host link
// speed, with RTS/CTS.
bool set_line(int fd);

// Opens a new pseudo-terminal for an application to use as its port; its
// terminal side's path in *name.  The terminal side is kept open in *keep,
// set up by set_line, so that the line stays up between applications.
// Returns the other side, or -1 (said, after tool's name).  The path is the
// caller's to print (say_path), once whatever a test opens by it (a link)
// is there.
int new_terminal(const char* tool, int* keep, std::string* name);
// Bytes waiting to be read from a terminal's end fd (0 for none, or for -1).
size_t bytes_waiting(int fd);

// What --events and --control take: FD (all digits: a descriptor the tool
// was given open) or FILE, opened for writing or reading; "-" is standard
// input for reading.  -1 (said, after the tool's name) when it is neither.
int open_fd_or_file(const char* tool, const char* option, const char* arg, bool for_writing);

// Prints a path as a line of its own, at once.
void say_path(FILE* to, const std::string& path);

}  // namespace zeldtu::tools
