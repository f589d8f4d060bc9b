// What the tools share on the command line: option values and the standard
// descriptors.
#pragma once

#include <string>

namespace zeldtu::dtu {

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

}  // namespace zeldtu::dtu
