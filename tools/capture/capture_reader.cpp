// SPDX-License-Identifier: MIT
// The capture reader, through libpcap.
#include "capture.hpp"

#include <pcap/pcap.h>

#include <optional>

namespace zeldtu::tools {

namespace {

std::string named(const char* path, const std::string& what) {
    const std::string name = std::string(path) == "-" ? "standard input" : path;
    // libpcap's messages for a file that does not open name it already.
    if (what.rfind(name + ":", 0) == 0) return what;
    return name + ": " + what;
}

// A capture of another link type is not the tap's: said in why.
bool is_tap_capture(pcap_t* p, const char* path, std::string& why) {
    const int type = pcap_datalink(p);
    if (type == DLT_USER0) return true;
    const char* name = pcap_datalink_val_to_name(type);
    why = named(path, "link type " + std::string(name != nullptr ? name : "unknown") + " (" + std::to_string(type) +
                          "), not USER0 (147): not a capture of the tap");
    return false;
}

// What is wrong with a record's length, or null.
const char* record_fault(const pcap_pkthdr& h) {
    if (h.caplen == 0) return "is empty";
    if (h.caplen == 1) return "holds a direction byte only, no bytes";
    return nullptr;
}

// Reads the capture's record n and hands it to take.  False at the end, or
// with why set for a record that cannot be read.
bool read_record(pcap_t* p, const char* path, size_t n, const RecordSink& take, std::string& why) {
    pcap_pkthdr* h = nullptr;
    const u_char* d = nullptr;
    const int r = pcap_next_ex(p, &h, &d);
    if (r == PCAP_ERROR_BREAK) return false;
    const std::string at = "record " + std::to_string(n);
    if (r != 1) {
        why = named(path, pcap_geterr(p));
    } else if (h->caplen != h->len) {
        why = named(path, at + " holds " + std::to_string(h->caplen) + " of its " + std::to_string(h->len) + " bytes");
    } else if (const char* fault = record_fault(*h)) {
        why = named(path, at + " " + fault);
    } else if (std::optional<Record> rec = Record::from_direction(d[0], h->ts, Bytes(d + 1, d + h->caplen))) {
        take(std::move(*rec));
        return true;
    } else {
        why = named(path, at + " has an unknown direction byte " + std::to_string(d[0]));
    }
    return false;
}

}  // namespace

const char* captures_missing() { return nullptr; }

bool read_capture(const char* path, const RecordSink& take, std::string& why) {
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_offline(path, err);
    if (p == nullptr) {
        why = named(path, err);
        return false;
    }
    struct Closer {
        pcap_t* p;
        ~Closer() { pcap_close(p); }
    } closer{p};
    if (!is_tap_capture(p, path, why)) return false;
    why.clear();
    for (size_t n = 1; read_record(p, path, n, take, why); ++n) {
    }
    return why.empty();
}

bool read_capture(const char* path, std::vector<Record>& out, std::string& why) {
    out.clear();
    return read_capture(path, [&out](Record&& r) { out.push_back(std::move(r)); }, why);
}

}  // namespace zeldtu::tools
