/*
 * Puts one record into words by running a recogniser of its own over the bytes and collecting what
 * it tells.
 */
#include "record.hpp"

#include "describe.hpp"

namespace zeldtu::tools {

namespace {

struct Reader final : TapHandler {
    void frame(FrameBytes f) override {
        // Holds a command only while a frame is the sole event.
        r.frame_command = r.says.empty() ? f.cmd() : -1;
        r.says.push_back(describe(f.cmd(), f.payload()));
    }
    void fault(const char* name, const std::string& detail, std::span<const uint8_t>) override {
        r.frame_command = -1;
        r.says.push_back(std::string("FAULT ") + name + ": " + detail);
    }
    RecordReading r;
};

}  // namespace

RecordReading read_record(Side to, std::span<const uint8_t> bytes) {
    TapParser parser(to);
    Reader reader;
    parser.feed(bytes, reader);
    // Tells what an unfinished frame or stray run still holds.
    parser.quiet(reader);
    return reader.r;
}

}  // namespace zeldtu::tools
