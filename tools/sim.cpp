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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/capture.hpp"
#include "common/cli.hpp"
#include "common/control.hpp"
#include "common/describe.hpp"
#include "common/echo_dtu.hpp"
#include "common/event_stream.hpp"
#include "common/peer.hpp"
#include "common/replay_dtu.hpp"
#include "common/script_dtu.hpp"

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
    "  --help            this text\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x.  The DTU's options above go\n"
    "without --replay only, and so does --control.  A capture that cannot be\n"
    "read, or events or commands that cannot be opened, are refused with\n"
    "status 2, before the line is opened.  zeldtu-sim(1) gives the events and\n"
    "the commands.\n";

struct Settings {
    zeldtu::tools::Options dtu;
    bool dtu_options = false;  // any of the DTU's own options given
    bool quiet = false;
    const char* replay = nullptr;
    bool then_echo = false;
    const char* events = nullptr;   // --events FD|FILE
    const char* control = nullptr;  // --control FD|FILE
    const char* device = nullptr;  // none: a new pseudo-terminal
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
            case 'h': fputs(kUsage, stdout); exit(0);
            default: usage_error("unknown option or missing value");
        }
    }
    if (argc - optind > 1) usage_error("at most one DEVICE");
    if (s.replay != nullptr && s.dtu_options) usage_error("the DTU's own options do not go with --replay");
    if (s.then_echo && s.replay == nullptr) usage_error("--then-echo goes with --replay");
    if (s.replay != nullptr && s.control != nullptr) usage_error("--control goes with the DTU's own behaviour, not with --replay");
    if (optind < argc) s.device = argv[optind];
    return s;
}

// The descriptor the DTU serves, or -1 (said).  A new pseudo-terminal's path
// is printed as the first line of output; its terminal side is kept open in
// *keep so that the line stays up between clients.
int open_line(const Settings& s, int* keep) {
    if (s.device != nullptr) {
        const int fd = open(s.device, O_RDWR | O_NOCTTY);
        if (fd < 0) {
            fprintf(stderr, "zeldtu-sim: %s: %s\n", s.device, strerror(errno));
            return -1;
        }
        if (!zeldtu::tools::set_line(fd)) fprintf(stderr, "zeldtu-sim: %s: not set up as a serial line: %s\n", s.device, strerror(errno));
        return fd;
    }
    return zeldtu::tools::new_terminal("zeldtu-sim", keep);
}

// The DTU's log: the frames it receives and sends unless quiet, and what it
// gives up or skips whatever --quiet says (a frame lost in a test is then
// explained by the log), and the replay's account.
struct Log final : zeldtu::tools::DtuEvents {
    explicit Log(bool quiet) : quiet(quiet) {}
    void received(const zeldtu::tools::Frame& f) override {
        if (!quiet) fprintf(stderr, "dtu: <- %s\n", zeldtu::tools::describe(f.cmd, f.payload).c_str());
    }
    void sent(uint8_t cmd, std::span<const uint8_t> payload) override {
        if (!quiet) fprintf(stderr, "dtu: -> %s\n", zeldtu::tools::describe(cmd, payload).c_str());
    }
    void sent_record(const zeldtu::tools::Record& r, const std::string& where) override {
        if (!quiet) fprintf(stderr, "dtu: -> %s (%s)\n", r.says().c_str(), where.c_str());
    }
    void fault(const char* name, const std::string& detail, std::span<const uint8_t>) override {
        fprintf(stderr, "dtu: FAULT %s: %s\n", name, detail.c_str());
    }
    // Sent on purpose: the log says it as it says what is sent.
    void sent_fault(const char* name, const std::string& detail, std::span<const uint8_t>) override {
        if (!quiet) fprintf(stderr, "dtu: -> FAULT %s: %s\n", name, detail.c_str());
    }
    void silent(double seconds) override {
        if (!quiet) fprintf(stderr, "dtu: silent for %g s\n", seconds);
    }
    void note(const std::string& line) override { fprintf(stderr, "dtu: %s\n", line.c_str()); }
    const bool quiet;
};

// The log, and with --events the event stream too: each is told everything.
struct Tell final : zeldtu::tools::DtuEvents {
    Tell(Log& log, zeldtu::tools::EventStream* events) : log(log), events(events) {}
    void received(const zeldtu::tools::Frame& f) override {
        log.received(f);
        if (events != nullptr) events->received(f);
    }
    void sent(uint8_t cmd, std::span<const uint8_t> payload) override {
        log.sent(cmd, payload);
        if (events != nullptr) events->sent(cmd, payload);
    }
    void sent_record(const zeldtu::tools::Record& r, const std::string& where) override {
        log.sent_record(r, where);
        if (events != nullptr) events->sent_record(r, where);
    }
    void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override {
        log.fault(name, detail, bytes);
        if (events != nullptr) events->fault(name, detail, bytes);
    }
    void sent_fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override {
        log.sent_fault(name, detail, bytes);
        if (events != nullptr) events->sent_fault(name, detail, bytes);
    }
    void silent(double seconds) override {
        log.silent(seconds);
        if (events != nullptr) events->silent(seconds);
    }
    void note(const std::string& line) override { log.note(line); }
    Log& log;
    zeldtu::tools::EventStream* events;
};

// What the DTU does: what the options say, scripted with --control; or the
// DTU of a capture (whose options are the defaults once it is played out,
// with --then-echo).  *script is the scripted one, where it is.
std::unique_ptr<zeldtu::tools::Behaviour> behaviour(const Settings& s, std::vector<zeldtu::tools::Record> capture,
                                                    zeldtu::tools::DtuEvents& tell, zeldtu::tools::ScriptDtu** script) {
    if (s.control != nullptr) {
        auto scripted = std::make_unique<zeldtu::tools::ScriptDtu>(s.dtu, tell);
        *script = scripted.get();
        return scripted;
    }
    if (s.replay == nullptr) return std::make_unique<zeldtu::tools::EchoDtu>(s.dtu);
    zeldtu::tools::Options echo;
    echo.echo = true;
    auto then = s.then_echo ? std::make_unique<zeldtu::tools::EchoDtu>(echo) : nullptr;
    auto replay = std::make_unique<zeldtu::tools::ReplayDtu>(std::move(capture), std::move(then), tell);
    tell.note("replay: playing " + std::to_string(replay->records()) + " DTU records of " + s.replay);
    return replay;
}

// What each command does to the DTU.  A line it cannot take is said on the
// event stream (and the log); none ends the simulator but stop.
class Commands {
public:
    Commands(zeldtu::tools::Peer& dtu, zeldtu::tools::ScriptDtu& script, zeldtu::tools::EventStream* events)
        : dtu_(dtu), script_(script), events_(events) {}

    void take(std::string_view line) {
        auto read = zeldtu::tools::read_command(line);
        if (auto* no = std::get_if<zeldtu::tools::Refusal>(&read)) {
            refuse(line, no->command, no->reason);
            return;
        }
        do_command(line, std::get<zeldtu::tools::Command>(read));
    }

private:
    using Kind = zeldtu::tools::Command::Kind;

    // Said in its turn among the commands before it.
    void refuse(std::string_view line, const std::optional<std::string>& command, const std::string& reason) {
        script([&, text = std::string(line)](auto& d) {
            d.then([this, text, command, reason] {
                fprintf(stderr, "zeldtu-sim: --control: %s: %.*s\n", reason.c_str(),
                        static_cast<int>(std::min<size_t>(text.size(), 200)), text.data());
                if (events_ != nullptr) events_->error(text, command, reason);
            });
        });
    }

    // The script's commands are queued with the line's thread, which carries
    // them out in order.
    void script(const std::function<void(zeldtu::tools::ScriptDtu&)>& fn) {
        dtu_.act([&](zeldtu::tools::Behaviour&, zeldtu::tools::Output&) { fn(script_); });
    }

    void do_command(std::string_view line, const zeldtu::tools::Command& c) {
        switch (c.kind) {
            case Kind::send: script([&](auto& d) { d.send_frame(DTU_CMD_DATA, c.bytes); }); break;
            case Kind::frame: script([&](auto& d) { d.send_bytes(c.bytes); }); break;
            case Kind::probes: script([&](auto& d) { d.answer_probes(c.on, c.skip); }); break;
            case Kind::silent: script([&](auto& d) { d.go_silent(*c.seconds); }); break;
            case Kind::fault: switch_fault(c); break;
            case Kind::unplug: take_line_away(line, "unplug", c.seconds); break;
            case Kind::replug: give_line_back(line); break;
            // As SIGTERM, once the commands before it are done: the main
            // thread stops everything in its order.
            case Kind::stop: script([](auto& d) { d.then([] { kill(getpid(), SIGTERM); }); }); break;
        }
    }

    // Off, the options with a value are as without the option.
    void switch_fault(const zeldtu::tools::Command& c) {
        const zeldtu::tools::Options plain;
        if (c.fault == "noise") dtu_.set_noise(c.on);
        if (c.fault == "split") dtu_.set_split(c.on);
        if (c.fault == "echo") script([&](auto& d) { d.set_echo(c.on); });
        if (c.fault == "empty" && c.on) script([&](auto& d) { d.send_empty(static_cast<int>(c.value)); });
        if (c.fault == "delay") {
            script([&](auto& d) { d.set_answer_delay(c.on ? static_cast<double>(c.value) / 1000 : plain.answer_delay_s); });
        }
        if (c.fault == "answer") script([&](auto& d) { d.set_answer(c.on ? static_cast<uint8_t>(c.value) : plain.answer); });
    }

    // Taking the line away and giving it back is the line-lost work's
    // (--link, --unplug): its unplug and replug go here, and then tell the
    // event stream "unplug" and "replug".
    void take_line_away(std::string_view line, const char* command, const std::optional<double>&) {
        refuse(line, command, "not supported yet");
    }
    void give_line_back(std::string_view line) { refuse(line, "replug", "not supported yet"); }

    zeldtu::tools::Peer& dtu_;
    zeldtu::tools::ScriptDtu& script_;
    zeldtu::tools::EventStream* events_;
};

// The path of the line the DTU serves, for the event stream.
std::string line_path(const Settings& s, int fd) {
    if (s.device != nullptr) return s.device;
    char name[256];
    return ptsname_r(fd, name, sizeof name) == 0 ? name : "";
}

// Serves the line until SIGINT or SIGTERM (or a stop command).
int run(const Settings& s, int fd, int stop, std::vector<zeldtu::tools::Record> capture, zeldtu::tools::EventStream* events,
        int control_fd) {
    Log log(s.quiet);
    Tell tell(log, events);
    zeldtu::tools::ScriptDtu* script = nullptr;
    zeldtu::tools::Peer dtu(fd, s.dtu, behaviour(s, std::move(capture), tell, &script));
    dtu.set_events(tell);
    if (events != nullptr) events->started(line_path(s, fd), std::nullopt);
    if (s.dtu.silent_s > 0) tell.silent(s.dtu.silent_s);
    dtu.start();
    std::optional<Commands> commands;
    std::optional<zeldtu::tools::ControlReader> control;
    if (script != nullptr) {
        commands.emplace(dtu, *script, events);
        control.emplace(control_fd, [&](std::string_view line) { commands->take(line); });
        if (!control->start()) fprintf(stderr, "zeldtu-sim: --control: no thread to read the commands\n");
    }
    pollfd p{stop, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    control.reset();
    dtu.stop();
    if (events != nullptr) events->finish();
    if (!s.quiet && s.replay == nullptr) fprintf(stderr, "dtu: stopped\n");
    return 0;
}

// The capture is read whole before the line is opened: a bad one sends
// nothing.  False (said) when it cannot be.
bool read_replay(const Settings& s, std::vector<zeldtu::tools::Record>& capture) {
    if (s.replay == nullptr) return true;
    if (const char* none = zeldtu::tools::captures_missing()) {
        fprintf(stderr, "zeldtu-sim: --replay: %s\n", none);
        return false;
    }
    std::string why;
    if (zeldtu::tools::read_capture(s.replay, capture, why)) return true;
    fprintf(stderr, "zeldtu-sim: --replay %s\n", why.c_str());
    return false;
}

// FD (all digits: a descriptor the simulator was given open), else FILE;
// -1 (said) when it is neither.  Standard input is "-" for the commands.
int open_fd_or_file(const char* option, const char* arg, bool for_writing) {
    if (strcmp(arg, "-") == 0 && !for_writing) return STDIN_FILENO;
    if (arg[0] != '\0' && strspn(arg, "0123456789") == strlen(arg)) {
        const int fd = atoi(arg);
        const int flags = fcntl(fd, F_GETFL);
        const int want = for_writing ? O_WRONLY : O_RDONLY;
        if (flags < 0 || ((flags & O_ACCMODE) != want && (flags & O_ACCMODE) != O_RDWR)) {
            fprintf(stderr, "zeldtu-sim: %s %s: not a descriptor open for %s\n", option, arg, for_writing ? "writing" : "reading");
            return -1;
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    int fd = -1;
    if (for_writing) {
        fd = open(arg, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else {
        // A FIFO is opened for writing too, so that the writers that come and
        // go are not the end of the commands.
        struct stat st {};
        const bool fifo = stat(arg, &st) == 0 && S_ISFIFO(st.st_mode);
        fd = open(arg, (fifo ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    }
    if (fd < 0) fprintf(stderr, "zeldtu-sim: %s %s: %s\n", option, arg, strerror(errno));
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (!zeldtu::tools::ensure_std_descriptors()) return 1;
    const Settings s = parse(argc, argv);
    std::vector<zeldtu::tools::Record> capture;
    if (!read_replay(s, capture)) return 2;
    const int events_fd = s.events != nullptr ? open_fd_or_file("--events", s.events, true) : -2;
    const int control_fd = s.control != nullptr ? open_fd_or_file("--control", s.control, false) : -2;
    if (events_fd == -1 || control_fd == -1) return 2;
    const int stop = zeldtu::tools::stop_signal_fd();
    if (stop < 0) return 1;
    int keep_open = -1;
    const int fd = open_line(s, &keep_open);
    if (fd < 0) return 1;
    std::optional<zeldtu::tools::EventStream> events;
    if (events_fd >= 0) events.emplace(events_fd);
    return run(s, fd, stop, std::move(capture), events ? &*events : nullptr, control_fd);
}
