#pragma once
// A private JACK server with the dummy driver and a peer client with a MIDI
// source and two MIDI sinks, for the tests that run the standalone's engine
// or the whole program on real ports. The server runs under a name of its
// own, made this program's default server (JACK_DEFAULT_SERVER, inherited by
// the programs it starts), one at a time on the machine (the lock).

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace jack_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Polls `done` every few milliseconds until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline jack_client_t* open_client(const char* name, const std::string& server) {
    jack_status_t status{};
    return jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                            &status, server.c_str());
}

// Held while this program's server runs. JACK names a client's socket
// after the client alone, not its server, so two programs that each run a
// server and open clients of the same names ("Tonwick", a library's probe)
// at the same moment refuse each other's clients: one server at a time on
// this machine.
class MachineLock {
  public:
    MachineLock() {
        fd_ = open("/tmp/tonwick-jack-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        held_ = fd_ >= 0 && wait_until([this] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 120s);
    }
    ~MachineLock() {
        if (fd_ >= 0) close(fd_); // releases the lock
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;
    bool held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

inline void quiet_jack(const char*) {}

// A JACK server with the dummy driver under a name no other server uses,
// made the default server of this program. It is stopped when this goes,
// and by the kernel should this program die first.
class JackServer {
  public:
    JackServer() {
        if (!lock_.held()) return;
        jack_set_error_function(quiet_jack); // "cannot connect" while it starts
        std::random_device random;
        name_ = "tonwick-test-" + std::to_string(getpid()) + "-" + std::to_string(random());
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        log_ = testing::TempDir() + name_ + ".log";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
            execl(TONWICK_JACKD, "jackd", "-n", name_.c_str(), "-d", "dummy", "-r", "48000", "-p",
                  "512", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~JackServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!wait_until([this] { return reaped(); }, 5s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Whether the server answers a client within a few seconds.
    bool answers() {
        return pid_ > 0 && wait_until(
                               [this] {
                                   if (jack_client_t* probe = open_client("probe", name_)) {
                                       jack_client_close(probe);
                                       return true;
                                   }
                                   return false;
                               },
                               10s);
    }
    const std::string& name() const { return name_; }
    const std::string& log() const { return log_; }

  private:
    bool reaped() { return waitpid(pid_, nullptr, WNOHANG) == pid_; }

    MachineLock lock_;
    std::string name_, log_;
    pid_t pid_ = -1;
};

// The other side: a keyboard's source port and two instruments' sink ports
// on one client, recording every message that reaches a sink in the order
// of arrival.
class Peer {
  public:
    static constexpr const char* CLIENT = "peer";
    struct Received {
        int sink;
        Bytes bytes;
    };

    explicit Peer(const std::string& server) : client_(open_client(CLIENT, server)) {
        if (client_ == nullptr) return;
        source_ = jack_port_register(client_, "keys", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        sinks_[0] =
            jack_port_register(client_, "synth-a", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        sinks_[1] =
            jack_port_register(client_, "synth-b", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, process, this);
        active_ = jack_activate(client_) == 0;
    }
    ~Peer() {
        if (client_ == nullptr) return;
        if (active_) jack_deactivate(client_);
        jack_client_close(client_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ready() const { return active_ && source_ && sinks_[0] && sinks_[1]; }
    static std::string port(const char* short_name) {
        return std::string(CLIENT) + ":" + short_name;
    }
    bool source_connected() const { return jack_port_connected(source_) > 0; }
    bool sink_connected(int sink) const { return jack_port_connected(sinks_[sink]) > 0; }

    // Sent together at the start of the next period.
    void play(std::vector<Bytes> messages) {
        std::lock_guard lock(mutex_);
        for (Bytes& m : messages)
            outgoing_.push_back(std::move(m));
    }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        received_.clear();
    }

  private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Peer*>(arg);
        void* out = jack_port_get_buffer(self->source_, frames);
        jack_midi_clear_buffer(out);
        std::lock_guard lock(self->mutex_);
        for (const Bytes& m : self->outgoing_)
            jack_midi_event_write(out, 0, m.data(), m.size());
        self->outgoing_.clear();
        for (int s = 0; s < 2; ++s) {
            void* in = jack_port_get_buffer(self->sinks_[s], frames);
            const jack_nframes_t count = jack_midi_get_event_count(in);
            for (jack_nframes_t i = 0; i < count; ++i) {
                jack_midi_event_t event{};
                if (jack_midi_event_get(&event, in, i) == 0)
                    self->received_.push_back({s, Bytes(event.buffer, event.buffer + event.size)});
            }
        }
        return 0;
    }

    jack_client_t* client_;
    jack_port_t* source_ = nullptr;
    std::array<jack_port_t*, 2> sinks_{};
    bool active_ = false;
    std::mutex mutex_;
    std::vector<Bytes> outgoing_;
    std::vector<Received> received_;
};

inline bool is_note_on(const Bytes& m) {
    return m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[2] != 0;
}
inline bool is_note_off(const Bytes& m) {
    return m.size() == 3 && ((m[0] & 0xF0) == 0x80 || ((m[0] & 0xF0) == 0x90 && m[2] == 0));
}

// What one sink heard: its note-ons, and the notes (channel, key) left
// sounding by them.
struct Heard {
    int note_ons = 0;
    std::map<std::pair<int, int>, bool> sounding;
    std::vector<std::pair<int, int>> hanging() const {
        std::vector<std::pair<int, int>> notes;
        for (const auto& [note, on] : sounding)
            if (on) notes.push_back(note);
        return notes;
    }
};

inline Heard heard(const std::vector<Peer::Received>& received, int sink) {
    Heard h;
    for (const Peer::Received& r : received) {
        if (r.sink != sink) continue;
        const std::pair<int, int> note{r.bytes[0] & 0x0F, r.bytes.size() > 1 ? r.bytes[1] : 0};
        if (is_note_on(r.bytes)) {
            ++h.note_ons;
            h.sounding[note] = true;
        } else if (is_note_off(r.bytes)) {
            h.sounding[note] = false;
        }
    }
    return h;
}

inline Bytes note_on(int key) {
    return {0x90, static_cast<std::uint8_t>(key), 100};
}
inline Bytes note_off(int key) {
    return {0x80, static_cast<std::uint8_t>(key), 0};
}

// The server and the peer, shared by a suite's cases; each case starts with a
// peer that has heard nothing yet.
class JackSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new JackServer;
        if (!server_->answers()) return;
        peer_ = new Peer(server_->name());
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
        delete server_; // stops the server
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(peer_, nullptr) << "no JACK server of our own answered; its log: "
                                  << server_->log();
        ASSERT_TRUE(peer_->ready());
        peer_->forget();
    }

    static inline JackServer* server_ = nullptr;
    static inline Peer* peer_ = nullptr;
};

} // namespace jack_test
