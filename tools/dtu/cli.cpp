/*
 * Checks option text strictly before converting it, leaving the outputs untouched on failure, and
 * fills gaps among the standard descriptors.
 */
#include "cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zeldtu::dtu {

bool parse_number(const char* s, long lo, long hi, long& out) {
    if (s == nullptr) return false;
    const bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* digits = hex ? s + 2 : s;
    // Digits only: no sign, no blanks, nothing after them.
    if (hex ? !isxdigit(static_cast<unsigned char>(*digits)) : !isdigit(static_cast<unsigned char>(*digits))) return false;
    char* end = nullptr;
    errno = 0;
    // The base is given outright, so "010" is 10 and "0x10" is 16. errno catches overflow, where
    // strtol returns a limit that could lie within lo..hi.
    const long v = strtol(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_line(const std::string& s, int& data_bits, int& parity, int& stop_bits) {
    static constexpr char kParityLetters[] = "NOESM";
    if (s.size() != 3 || s[0] < '5' || s[0] > '8' || (s[2] != '1' && s[2] != '2')) return false;
    const char* p = strchr(kParityLetters, toupper(static_cast<unsigned char>(s[1])));
    // strchr also finds the terminator, so a NUL as the middle character has to be turned away
    // here.
    if (p == nullptr || *p == '\0') return false;
    data_bits = s[0] - '0';
    parity = static_cast<int>(p - kParityLetters);
    stop_bits = s[2] - '0';
    return true;
}

bool ensure_std_descriptors() {
    // Goes upwards so that the lower numbers are already taken when open() looks for the lowest
    // free one.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number: the closed one.
        const int n = open("/dev/null", O_RDWR);
        if (n != fd) {
            if (n >= 0) close(n);
            return false;
        }
    }
    return true;
}

}  // namespace zeldtu::dtu
