// SPDX-License-Identifier: MIT
// The simulator's control channel: one JSON command a line (zeldtu-sim(1)
// gives them), each read and checked here before anything is done with it,
// and the thread that reads the lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "common/vocabulary.hpp"
#include "common/wake.hpp"

namespace zeldtu::tools {

struct Command {
    enum class Kind { send, frame, probes, silent, fault, unplug, replug, stop };
    enum class Fault { noise, split, echo, empty, delay, answer };
    Kind kind = Kind::stop;
    Bytes bytes;     // send: the payload (an id frame's with its id first); frame: the bytes
    bool on = true;  // probes: answer them; fault: switch it on
    int skip = 0;    // probes: leave that many unanswered first
    std::optional<double> seconds;  // silent; unplug (none: until replugged)
    Fault fault = Fault::noise;     // fault: the option
    long value = 0;                 // fault: empty, delay (ms), answer
    bool new_name = false;          // replug: under a path the last terminal did not have
};

// Why a line is not taken, and the command it named, if it named one.
struct Refusal {
    std::optional<std::string> command;
    std::string reason;
};

std::variant<Command, Refusal> read_command(std::string_view line);

// The command's name on the control channel.
std::string_view control_name(Command::Kind kind);

// Reads lines from fd in a thread of its own and hands each to take (a
// line's end and a carriage return before it taken off).  It ends at the end
// of the input, or at stop().
class ControlReader {
public:
    ControlReader(int fd, std::function<void(std::string_view)> take) : fd_(fd), take_(std::move(take)) {}
    ~ControlReader() { stop(); }
    ControlReader(const ControlReader&) = delete;
    ControlReader& operator=(const ControlReader&) = delete;

    bool start();  // false if no thread could be had
    void stop();

private:
    void read_lines();
    void take_line(std::string& line);

    const int fd_;
    std::function<void(std::string_view)> take_;
    WakePipe wake_;
    std::thread thread_;
};

}  // namespace zeldtu::tools
