// SPDX-License-Identifier: MIT
// zeldtu-sim: a DTU on a pseudo-terminal (or on a serial device), so that an
// application can be tried without the hardware; or, with --replay, the DTU
// of a capture played back against an application.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture.hpp"
#include "common/cli.hpp"
#include "common/describe.hpp"
#include "common/line_outlet.hpp"
#include "sim/control.hpp"
#include "sim/echo_dtu.hpp"
#include "sim/event_stream.hpp"
#include "sim/peer.hpp"
#include "sim/plug.hpp"
#include "sim/replay_dtu.hpp"
#include "sim/script_dtu.hpp"
#include "sim/tell.hpp"

namespace {

const char kUsage[] =
    "usage: zeldtu-sim [options] [DEVICE]\n"
    "Plays a DTU.  Without DEVICE it opens a pseudo-terminal and prints the path\n"
    "for the application to open as its first line of output.  Runs until\n"
    "interrupted (SIGINT or SIGTERM).\n"
    "\n"
    "  --answer BYTE     first byte of the answer to a probe (default 0x01)\n"
    "  --silent SECONDS  ignore probes for the first SECONDS\n"
    "  --no-echo         do not send data payloads back\n"
    "  --send TEXT       send TEXT as data once configured (in frames of at most\n"
    "                    20472 bytes)\n"
    "  --split           send frames in pieces of 1 to 3 bytes with short gaps\n"
    "  --noise           put a few noise bytes before every frame sent\n"
    "  --empty N         send N empty data frames once configured\n"
    "  --delay MS        take MS milliseconds to answer a probe (default 5)\n"
    "  --quiet           do not print the frames received and sent (what is given\n"
    "                    up or skipped is printed all the same)\n"
    "  --replay FILE     play the DTU's side of a capture written by zeldtu-spy\n"
    "                    --pcap: each DTU record is sent, byte for byte, once the\n"
    "                    application frame it followed in the capture has come\n"
    "                    again, after the same delay; then stay silent\n"
    "  --then-echo       with --replay: once the capture is played out, answer\n"
    "                    probes and echo data as without it\n"
    "  --events FD|FILE  write everything the DTU sees and does as events, one\n"
    "                    JSON object a line, to the descriptor FD or to FILE\n"
    "  --control FD|FILE take commands, one JSON object a line, from FD or FILE\n"
    "                    (- for standard input): send frames or any bytes, answer\n"
    "                    probes or not, go silent, switch faults, stop; a line\n"
    "                    it cannot take is an error event, never its end\n"
    "  --max-delay SECS  with --replay: wait at most SECS seconds for any record\n"
    "                    (default 60), whatever the capture's delay\n"
    "  --link PATH       keep a symbolic link at PATH to the terminal plugged in\n"
    "  --unplug AT[,FOR] AT seconds after the start, close the terminal (the\n"
    "                    application sees the line hang up) and remove the link;\n"
    "                    FOR seconds later (without FOR: on SIGUSR2) open a new\n"
    "                    one, where a DTU just powered up answers (repeatable;\n"
    "                    SIGUSR1 unplugs too)\n"
    "  --die-with-parent stop (as on SIGTERM) when the process that started it dies\n"
    "  --help            this text\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x.  The DTU's options above go\n"
    "without --replay only, and so does --control; --link and --unplug without\n"
    "DEVICE only.  A capture that cannot be read, or events or commands that\n"
    "cannot be opened, are refused with status 2, before the line is opened.\n"
    "zeldtu-sim(1) gives the events and the commands.\n";

struct Settings {
    zeldtu::tools::Options dtu;
    bool dtu_options = false;  // any of the DTU's own options given
    bool quiet = false;
    const char* replay = nullptr;
    bool then_echo = false;
    std::chrono::microseconds max_delay = zeldtu::tools::Replay::kMaxDelay;
    const char* events = nullptr;   // --events FD|FILE
    const char* control = nullptr;  // --control FD|FILE
    const char* device = nullptr;  // none: a new pseudo-terminal
    const char* link = nullptr;
    std::vector<zeldtu::tools::Unplug> unplugs;
    bool die_with_parent = false;
};

[[noreturn]] void usage_error(const char* why) {
    fprintf(stderr, "zeldtu-sim: %s\n%s", why, kUsage);
    exit(2);
}

long number(const char* s, long lo, long hi, const char* why) {
    long v = 0;
    if (!zeldtu::tools::parse_number(s, lo, hi, v)) usage_error(why);
    return v;
}

// Seconds, with fractions, up to a year.
std::chrono::microseconds delay_cap(const char* arg) {
    char* end = nullptr;
    const double v = strtod(arg, &end);
    if (end == arg || *end != '\0' || !(v >= 0 && v <= 365.0 * 86400)) usage_error("--max-delay takes seconds");
    return std::chrono::microseconds(std::llround(v * 1e6));
}

// The options that shape the simulated DTU, which a replay does not take.
constexpr char kDtuOptionLetters[] = "asESpned";

Settings parse(int argc, char** argv) {
    Settings s;
    s.dtu.echo = true;
    static const option longs[] = {
        {"answer", required_argument, nullptr, 'a'}, {"silent", required_argument, nullptr, 's'},
        {"no-echo", no_argument, nullptr, 'E'},      {"send", required_argument, nullptr, 'S'},
        {"split", no_argument, nullptr, 'p'},        {"noise", no_argument, nullptr, 'n'},
        {"empty", required_argument, nullptr, 'e'},  {"delay", required_argument, nullptr, 'd'},
        {"quiet", no_argument, nullptr, 'q'},        {"help", no_argument, nullptr, 'h'},
        {"replay", required_argument, nullptr, 'r'}, {"then-echo", no_argument, nullptr, 't'},
        {"events", required_argument, nullptr, 'v'}, {"control", required_argument, nullptr, 'c'},
        {"max-delay", required_argument, nullptr, 'M'}, {"link", required_argument, nullptr, 'L'},
        {"unplug", required_argument, nullptr, 'U'},  {"die-with-parent", no_argument, nullptr, 'P'},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c = 0; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        if (c > 0 && strchr(kDtuOptionLetters, c) != nullptr) s.dtu_options = true;
        switch (c) {
            case 'a': s.dtu.answer = static_cast<uint8_t>(number(optarg, 0, 255, "--answer takes a byte, 0 to 255")); break;
            case 's': s.dtu.silent_s = static_cast<double>(number(optarg, 0, 86400, "--silent takes seconds")); break;
            case 'E': s.dtu.echo = false; break;
            case 'S': s.dtu.send_text = optarg; break;
            case 'p': s.dtu.split = true; break;
            case 'n': s.dtu.noise = true; break;
            case 'e': s.dtu.empty_after_config = static_cast<int>(number(optarg, 0, 100000, "--empty takes a count")); break;
            case 'd':
                s.dtu.answer_delay_s = static_cast<double>(number(optarg, 0, 60000, "--delay takes milliseconds")) / 1000;
                break;
            case 'q': s.quiet = true; break;
            case 'r': s.replay = optarg; break;
            case 't': s.then_echo = true; break;
            case 'v': s.events = optarg; break;
            case 'c': s.control = optarg; break;
            case 'L': s.link = optarg; break;
            case 'M': s.max_delay = delay_cap(optarg); break;
            case 'U':
                if (!zeldtu::tools::parse_unplug(optarg, s.unplugs.emplace_back())) usage_error("--unplug takes AT[,FOR] in seconds");
                break;
            case 'P': s.die_with_parent = true; break;
            case 'h': fputs(kUsage, stdout); exit(0);
            default: usage_error("unknown option or missing value");
        }
    }
    if (argc - optind > 1) usage_error("at most one DEVICE");
    if (s.replay != nullptr && s.dtu_options) usage_error("the DTU's own options do not go with --replay");
    if (s.then_echo && s.replay == nullptr) usage_error("--then-echo goes with --replay");
    if (s.replay != nullptr && s.control != nullptr) usage_error("--control goes with the DTU's own behaviour, not with --replay");
    if (s.max_delay != zeldtu::tools::Replay::kMaxDelay && s.replay == nullptr) usage_error("--max-delay goes with --replay");
    if (optind < argc) s.device = argv[optind];
    if (s.device != nullptr && (s.link != nullptr || !s.unplugs.empty())) usage_error("--link and --unplug go without DEVICE");
    return s;
}

// The serial device the DTU serves, or -1 (said).
int open_device(const char* device) {
    const int fd = open(device, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        fprintf(stderr, "zeldtu-sim: %s: %s\n", device, strerror(errno));
        return -1;
    }
    if (!zeldtu::tools::set_line(fd)) fprintf(stderr, "zeldtu-sim: %s: not set up as a serial line: %s\n", device, strerror(errno));
    return fd;
}

// The DTU's log on standard error, written off the line's path: the frames
// it receives and sends unless quiet; what it gives up, skips or drops, and
// the line unplugged and plugged in, whatever --quiet says (a frame lost in
// a test is then explained by the log); the replay's account.  A log nobody
// reads costs lines, counted where they are missing, never the line.
struct Log final : zeldtu::tools::DtuEvents {
    Log(bool quiet, const char* link)
        : quiet(quiet), link(link), out(STDERR_FILENO, false, [](uint64_t n) {
              return "dtu: the log's reader fell behind: " + std::to_string(n) + " lines dropped here";
          }) {}
    void received(const zeldtu::tools::Frame& f) override {
        if (!quiet) out.pushf("dtu: <- %s", zeldtu::tools::describe(f.cmd, f.payload).c_str());
    }
    void sent(uint8_t cmd, std::span<const uint8_t> payload) override {
        if (!quiet) out.pushf("dtu: -> %s", zeldtu::tools::describe(cmd, payload).c_str());
    }
    void sent_record(const zeldtu::tools::Record& r, const std::string& where) override {
        if (!quiet) out.pushf("dtu: -> %s (%s)", r.says().c_str(), where.c_str());
    }
    void fault(const char* name, const std::string& detail, std::span<const uint8_t>) override {
        out.pushf("dtu: FAULT %s: %s", name, detail.c_str());
    }
    // Sent on purpose: the log says it as it says what is sent.
    void sent_fault(const char* name, const std::string& detail, std::span<const uint8_t>) override {
        if (!quiet) out.pushf("dtu: -> FAULT %s: %s", name, detail.c_str());
    }
    void silent(double seconds) override {
        if (!quiet) out.pushf("dtu: silent for %g s", seconds);
    }
    void note(const std::string& line) override { out.pushf("dtu: %s", line.c_str()); }
    void dropped(const std::string& what) override { out.pushf("dtu: DROPPED %s", what.c_str()); }
    void unplugged(const std::string& device, double seconds, size_t dropped, size_t unread) override {
        char back[64] = "until plugged in again (SIGUSR2)";
        if (seconds >= 0) snprintf(back, sizeof back, "back in %g s", seconds);
        const std::string given_up = dropped > 0 ? "; " + std::to_string(dropped) + " bytes queued to send given up" : "";
        const std::string lost = unread > 0 ? "; " + std::to_string(unread) + " bytes that had reached the terminal never read" : "";
        out.pushf("dtu: unplugged at %.3f s: %s closed%s; %s%s%s", now(), device.c_str(),
                  link != nullptr ? (std::string(" and the link ") + link + " removed").c_str() : "", back, given_up.c_str(),
                  lost.c_str());
    }
    void replugged(const std::string& device) override {
        out.pushf("dtu: plugged in again at %.3f s: %s%s, a DTU just powered up", now(), device.c_str(),
                  link != nullptr ? (std::string(" (linked at ") + link + ")").c_str() : "");
    }

    double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
    const bool quiet;
    const char* const link;
    const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    zeldtu::tools::LineOutlet out;
};

// What each command does to the DTU.  A line it cannot take is said on the
// event stream (and the log); none ends the simulator but stop.
class Commands {
public:
    // dtu: runs its function with the DTU plugged in now (false while the
    // line is away); plug: the line's, null on a device, which stays.
    using WithDtu = std::function<bool(const std::function<void(zeldtu::tools::Peer&)>&)>;
    explicit Commands(zeldtu::tools::EventStream* events) : events_(events) {}
    // The line the commands go to, before the first is taken.
    void attach(WithDtu dtu, zeldtu::tools::Plug* plug) {
        dtu_ = std::move(dtu);
        plug_ = plug;
    }

    // With --control every DTU plugged in is a scripted one, made here: the
    // commands go to the one made last, while it is plugged in.  Made before
    // it is plugged in, where dtu_ cannot run.
    std::unique_ptr<zeldtu::tools::Behaviour> new_dtu(const zeldtu::tools::Options& o, zeldtu::tools::DtuEvents& told) {
        auto dtu = std::make_unique<zeldtu::tools::ScriptDtu>(o, told);
        script_ = dtu.get();
        return dtu;
    }

    void take(std::string_view line) {
        auto read = zeldtu::tools::read_command(line);
        if (auto* no = std::get_if<zeldtu::tools::Refusal>(&read)) {
            refuse(line, no->command, no->reason);
            return;
        }
        const auto& command = std::get<zeldtu::tools::Command>(read);
        if (do_command(line, command)) accept(line, command.kind);
    }

private:
    using Kind = zeldtu::tools::Command::Kind;

    // Said in its turn among the commands before it, or at once while the
    // line is away.
    void refuse(std::string_view line, const std::optional<std::string>& command, const std::string& reason) {
        auto say = [this, text = std::string(line), command, reason] {
            fprintf(stderr, "zeldtu-sim: --control: %s: %.*s\n", reason.c_str(),
                    static_cast<int>(std::min<size_t>(text.size(), 200)), text.data());
            if (events_ != nullptr) events_->error(text, command, reason);
        };
        if (!script([&](auto& d) { d.then(say); })) say();
    }

    // Said once the command is in effect, so that the test that sent it can
    // go on knowing it is: a command for the DTU in its turn, after its own
    // step (a send held by a silence holds it too); the line's own unplug,
    // replug and stop at once.
    void accept(std::string_view line, Kind kind) {
        if (events_ == nullptr) return;
        auto say = [this, text = std::string(line), kind] { events_->accepted(text, zeldtu::tools::control_name(kind)); };
        const bool in_turn = kind != Kind::unplug && kind != Kind::replug && kind != Kind::stop;
        if (!in_turn || !script([&](auto& d) { d.then(say); })) say();
    }

    // The script's commands are queued with the line's thread, which carries
    // them out in order.  False while the line is away.
    bool script(const std::function<void(zeldtu::tools::ScriptDtu&)>& fn) {
        return dtu_([&](zeldtu::tools::Peer& p) {
            zeldtu::tools::ScriptDtu* const dtu = script_;  // p's behaviour
            p.act([&](zeldtu::tools::Behaviour&, zeldtu::tools::Output&) { fn(*dtu); });
        });
    }

    // A command for the DTU, refused while the line is away.  Whether it
    // was taken.
    bool for_dtu(std::string_view line, Kind command, const std::function<void(zeldtu::tools::ScriptDtu&)>& fn) {
        if (script(fn)) return true;
        refuse(line, std::string(zeldtu::tools::control_name(command)), "the line is unplugged");
        return false;
    }

    // Whether the command was taken (a refusal is said by refuse()).
    bool do_command(std::string_view line, const zeldtu::tools::Command& c) {
        switch (c.kind) {
            case Kind::send: return for_dtu(line, c.kind, [&](auto& d) { d.send_frame(DTU_CMD_DATA, c.bytes); });
            case Kind::frame: return for_dtu(line, c.kind, [&](auto& d) { d.send_bytes(c.bytes); });
            case Kind::probes: return for_dtu(line, c.kind, [&](auto& d) { d.answer_probes(c.on, c.skip); });
            case Kind::silent: return for_dtu(line, c.kind, [&](auto& d) { d.go_silent(*c.seconds); });
            case Kind::fault: return switch_fault(line, c);
            case Kind::unplug: return take_line_away(line, c.seconds);
            case Kind::replug: return give_line_back(line, c.new_name);
            // As SIGTERM, once the commands before it are done (at once while
            // the line is away): the main thread stops everything in its order.
            case Kind::stop:
                if (!script([](auto& d) { d.then([] { kill(getpid(), SIGTERM); }); })) kill(getpid(), SIGTERM);
                return true;
        }
        return false;
    }

    // Off, the options with a value are as without the option.
    bool switch_fault(std::string_view line, const zeldtu::tools::Command& c) {
        using Fault = zeldtu::tools::Command::Fault;
        const zeldtu::tools::Options plain;
        switch (c.fault) {
            case Fault::noise:
            case Fault::split: {
                const bool on = c.on, noise = c.fault == Fault::noise;
                if (dtu_([&](zeldtu::tools::Peer& p) { noise ? p.set_noise(on) : p.set_split(on); })) return true;
                refuse(line, std::string(zeldtu::tools::control_name(c.kind)), "the line is unplugged");
                return false;
            }
            case Fault::echo: return for_dtu(line, c.kind, [&](auto& d) { d.set_echo(c.on); });
            case Fault::empty: return !c.on || for_dtu(line, c.kind, [&](auto& d) { d.send_empty(static_cast<int>(c.value)); });
            case Fault::delay:
                return for_dtu(line, c.kind, [&](auto& d) { d.set_answer_delay(c.on ? static_cast<double>(c.value) / 1000 : plain.answer_delay_s); });
            case Fault::answer: return for_dtu(line, c.kind, [&](auto& d) { d.set_answer(c.on ? static_cast<uint8_t>(c.value) : plain.answer); });
        }
        return false;
    }

    // The line's own unplug and replug, which the event stream tells as
    // "unplug" and "replug" when they happen.
    bool take_line_away(std::string_view line, const std::optional<double>& seconds) {
        if (plug_ == nullptr) {
            refuse(line, std::string(zeldtu::tools::control_name(Kind::unplug)), "a DEVICE is not unplugged");
            return false;
        }
        plug_->unplug(seconds ? *seconds : zeldtu::tools::Unplug::kUntilReplug);
        return true;
    }
    bool give_line_back(std::string_view line, bool new_name) {
        if (plug_ == nullptr) {
            refuse(line, std::string(zeldtu::tools::control_name(Kind::replug)), "a DEVICE is not unplugged");
            return false;
        }
        plug_->replug(new_name);
        return true;
    }

    WithDtu dtu_;
    zeldtu::tools::Plug* plug_ = nullptr;
    zeldtu::tools::EventStream* const events_;
    zeldtu::tools::ScriptDtu* script_ = nullptr;  // the DTU made last
};

using MakeBehaviour = std::function<std::unique_ptr<zeldtu::tools::Behaviour>()>;

// The commands of --control and the scripted DTUs they go to.  Made before
// the line, which makes its DTUs with new_dtu(); the commands are read by a
// thread of their own from read() on, until what read() returns goes, which
// must be before the line does.
class Control {
public:
    Control(int fd, zeldtu::tools::EventStream* events) : fd_(fd), commands_(events) {}
    bool on() const { return fd_ >= 0; }
    std::unique_ptr<zeldtu::tools::Behaviour> new_dtu(const zeldtu::tools::Options& o, zeldtu::tools::DtuEvents& told) {
        return commands_.new_dtu(o, told);
    }
    std::unique_ptr<zeldtu::tools::ControlReader> read(Commands::WithDtu dtu, zeldtu::tools::Plug* plug) {
        if (!on()) return nullptr;
        commands_.attach(std::move(dtu), plug);
        auto reader = std::make_unique<zeldtu::tools::ControlReader>(fd_, [this](std::string_view line) { commands_.take(line); });
        if (!reader->start()) fprintf(stderr, "zeldtu-sim: --control: no thread to read the commands\n");
        return reader;
    }

private:
    const int fd_;
    Commands commands_;
};

// Serves the line until SIGINT or SIGTERM (or a stop command): the device,
// or a pseudo-terminal that may be unplugged, each new one with a DTU just
// powered up.
int run(const Settings& s, int stop, const MakeBehaviour& behaviour, zeldtu::tools::Tell& tell,
        zeldtu::tools::EventStream* events, int control_fd) {
    Control control(control_fd, events);
    const auto make = [&](int fd) {
        auto dtu = std::make_unique<zeldtu::tools::Peer>(fd, s.dtu, control.on() ? control.new_dtu(s.dtu, tell) : behaviour());
        dtu->set_events(tell);
        return dtu;
    };
    if (s.device != nullptr) {
        const int fd = open_device(s.device);
        if (fd < 0) return 1;
        const auto dtu = make(fd);
        if (events != nullptr) events->started(s.device, std::nullopt);
        dtu->start();
        const auto reading = control.read([&](const auto& fn) { fn(*dtu); return true; }, nullptr);
        pollfd p{stop, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        dtu->stop();
    } else {
        zeldtu::tools::Plug line("zeldtu-sim", s.link, s.unplugs, tell);
        if (!line.open()) return 1;
        if (events != nullptr) {
            events->started(line.device(), s.link != nullptr ? std::optional<std::string_view>(s.link) : std::nullopt);
        }
        // The control's commands are read once the DTU is on the line.
        line.power_up(make);
        const auto reading = control.read([&](const auto& fn) { return line.with_dtu(fn); }, &line);
        if (!line.serve(stop, make)) return 1;
    }
    if (events != nullptr) events->finish();
    if (!s.quiet && s.replay == nullptr) tell.note("stopped");
    return 0;
}

// The capture is read whole before the line is opened, into the one form
// the replay keeps: a bad one sends nothing.  A capture with no record of
// the DTU's has nothing to play.  False (said) when it cannot be played.
bool read_replay(const Settings& s, zeldtu::tools::Replay::Script& capture) {
    if (const char* none = zeldtu::tools::captures_missing()) {
        fprintf(stderr, "zeldtu-sim: --replay: %s\n", none);
        return false;
    }
    capture = {};
    struct stat st {};
    if (stat(s.replay, &st) == 0 && S_ISREG(st.st_mode)) capture.reserve(static_cast<uint64_t>(st.st_size));
    std::string why;
    if (!zeldtu::tools::read_capture(s.replay, [&capture](zeldtu::tools::Record&& r) { capture.add(std::move(r)); }, why)) {
        fprintf(stderr, "zeldtu-sim: --replay %s\n", why.c_str());
        return false;
    }
    if (capture.dtu_records() > 0) return true;
    fprintf(stderr, "zeldtu-sim: --replay %s: no record of the DTU's among its %zu records: nothing to play\n",
            std::string(s.replay) == "-" ? "standard input" : s.replay, capture.records());
    return false;
}

// What the DTU does without --control (whose scripted DTUs the control
// channel makes): what the options say; or the DTU of a capture (whose
// options are the defaults once it is played out, with --then-echo).  A DTU
// plugged in again plays the same capture, read once, from its start.
MakeBehaviour behaviours(const Settings& s, zeldtu::tools::Replay::Script first, zeldtu::tools::Tell& log) {
    if (s.replay == nullptr) return [&s] { return std::make_unique<zeldtu::tools::EchoDtu>(s.dtu); };
    auto capture = std::make_shared<const zeldtu::tools::Replay::Script>(std::move(first));
    return [&s, &log, capture]() -> std::unique_ptr<zeldtu::tools::Behaviour> {
        zeldtu::tools::Options echo;
        echo.echo = true;
        auto then = s.then_echo ? std::make_unique<zeldtu::tools::EchoDtu>(echo) : nullptr;
        auto replay = std::make_unique<zeldtu::tools::ReplayDtu>(capture, std::move(then), log, s.max_delay);
        log.note("replay: playing " + std::to_string(replay->records()) + " DTU records of " + s.replay);
        return replay;
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (!zeldtu::tools::ensure_std_descriptors()) return 1;
    const Settings s = parse(argc, argv);
    if (s.die_with_parent && !zeldtu::tools::die_with_parent("zeldtu-sim")) return 1;
    zeldtu::tools::Replay::Script capture;
    if (s.replay != nullptr && !read_replay(s, capture)) return 2;
    const int events_fd = s.events != nullptr ? zeldtu::tools::open_fd_or_file("zeldtu-sim", "--events", s.events, true) : -2;
    const int control_fd = s.control != nullptr ? zeldtu::tools::open_fd_or_file("zeldtu-sim", "--control", s.control, false) : -2;
    if (events_fd == -1 || control_fd == -1) return 2;
    const int stop = zeldtu::tools::stop_signal_fd();
    if (stop < 0) return 1;
    std::optional<zeldtu::tools::EventStream> events;
    if (events_fd >= 0) events.emplace(events_fd);
    Log log(s.quiet, s.link);
    zeldtu::tools::Tell tell;
    tell.add(log);
    // The log is written as told (what it drops it says); the events are
    // what the DTU waits for.
    if (events) tell.add_waited_on(*events);
    return run(s, stop, behaviours(s, std::move(capture), tell), tell, events ? &*events : nullptr, control_fd);
}
