/*
 * Runs jackd as a child process and exchanges MIDI with it through clients in this program. Making
 * a JackServer takes the machine lock, picks a name and forks the server; answers() then polls
 * with a throwaway client until connections succeed, and only after that is it useful to make a
 * Keyboard or Instrument. Their cycle() runs on JACK's thread and shares its queue or record with
 * the caller under a mutex. Both stamp messages on the server's frame clock, so the two can be
 * compared.
 */
#include "jack_server.h"

#include <jack/midiport.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace jack_harness {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Asked once more at the deadline, in case the condition came true during the last sleep.
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

jack_client_t* open_client(const char* name, const std::string& server) {
    jack_status_t status{};
    return jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                            &status, server.c_str());
}

MachineLock::MachineLock() {
    // The lock belongs to the open file, which a forked child shares; without O_CLOEXEC jackd
    // would keep holding it after this program let go.
    fd_ = ::open("/tmp/tonwick-jack-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    held_ = fd_ >= 0 && wait_until([this] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 300s);
}

MachineLock::~MachineLock() {
    if (fd_ >= 0) close(fd_); // releases the lock
}

namespace {
void quiet(const char*) {}
} // namespace

JackServer::JackServer(std::string jackd, const std::string& log_folder, std::uint32_t period)
    : jackd_(std::move(jackd)), period_(period) {
    // Without the lock no server is started: pid_ stays -1 and answers() is false at once.
    if (!lock_.held()) return;
    jack_set_error_function(quiet); // "cannot connect" while it starts
    jack_set_info_function(quiet);
    std::random_device random;
    name_ = "tonwick-test-" + std::to_string(getpid()) + "-" + std::to_string(random());
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    log_ = log_folder + "/" + name_ + ".log";
    start();
}

JackServer::~JackServer() {
    stop();
}

void JackServer::start() {
    if (!lock_.held() || pid_ > 0) return;
    const pid_t parent = getpid();
    // Formatted before the fork, so the child need not allocate.
    const std::string period = std::to_string(period_);
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. One that died earlier shows
        // as a changed parent id, and the child leaves by itself.
        if (getppid() != parent) _exit(127);
        const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execl(jackd_.c_str(), "jackd", "-n", name_.c_str(), "-d", "dummy", "-r", "48000", "-p",
              period.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec failed; _exit skips the exit handlers inherited from the parent.
        _exit(127);
    }
}

void JackServer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // A successful waitpid also reaps the child. After five seconds SIGKILL follows, which cannot
    // be ignored, so the wait after it may block.
    if (!wait_until([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

void JackServer::kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool JackServer::answers() {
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

// ---- Clients ---------------------------------------------------------------------------

Client::Client(const std::string& server, const char* client, const char* port, unsigned long flags)
    : client_(open_client(client, server)) {
    if (client_ != nullptr && port != nullptr)
        port_ = jack_port_register(client_, port, JACK_DEFAULT_MIDI_TYPE, flags, 0);
}

Client::~Client() {
    if (client_ == nullptr) return;
    if (active_) jack_deactivate(client_);
    jack_client_close(client_);
}

void Client::activate() {
    if (client_ == nullptr) return;
    jack_set_process_callback(client_, process, this);
    active_ = jack_activate(client_) == 0;
}

int Client::process(jack_nframes_t frames, void* arg) {
    static_cast<Client*>(arg)->cycle(frames);
    return 0;
}

std::string Client::port() const {
    return port_ != nullptr ? jack_port_name(port_) : "";
}

Keyboard::Keyboard(const std::string& server, const char* client, const char* port)
    : Client(server, client, port, JackPortIsOutput) {
    // Left to the derived constructor because the callback calls the virtual cycle(), which must
    // not run before this class's members exist.
    if (port_ != nullptr) activate();
}

// Deactivated before the members its cycle uses go.
Keyboard::~Keyboard() {
    if (client_ != nullptr) jack_deactivate(client_);
}

void Keyboard::play(std::vector<Bytes> messages, std::uint32_t frame) {
    std::lock_guard lock(mutex_);
    for (Bytes& m : messages)
        outgoing_.push_back(std::move(m));
    // One frame serves the whole queue: messages still waiting from an earlier play() go out at
    // the new frame too.
    frame_ = frame;
    played_at_.reset();
}

std::optional<std::uint32_t> Keyboard::played_at() {
    std::lock_guard lock(mutex_);
    return played_at_;
}

void Keyboard::cycle(jack_nframes_t frames) {
    void* out = jack_port_get_buffer(port_, frames);
    // Cleared in every cycle, even with nothing to play, as JACK requires before events are
    // written.
    jack_midi_clear_buffer(out);
    std::lock_guard lock(mutex_);
    if (outgoing_.empty()) return;
    // With a period of 512, a requested frame of 600 becomes 511.
    const std::uint32_t at = std::min<std::uint32_t>(frame_, frames - 1);
    for (const Bytes& m : outgoing_)
        jack_midi_event_write(out, at, m.data(), m.size());
    outgoing_.clear();
    // The cycle's first frame plus the offset: 10240 + 100 gives 10340.
    played_at_ = jack_last_frame_time(client_) + at;
}

Instrument::Instrument(const std::string& server, const char* client, const char* port)
    : Client(server, client, port, JackPortIsInput) {
    if (port_ != nullptr) activate();
}

Instrument::~Instrument() {
    // Waiting for ~Client would be too late, since heard_ and the mutex are destroyed before it
    // runs.
    if (client_ != nullptr) jack_deactivate(client_);
}

std::vector<Instrument::Heard> Instrument::heard() {
    std::lock_guard lock(mutex_);
    return heard_;
}

void Instrument::forget() {
    std::lock_guard lock(mutex_);
    heard_.clear();
}

void Instrument::cycle(jack_nframes_t frames) {
    void* in = jack_port_get_buffer(port_, frames);
    const jack_nframes_t count = jack_midi_get_event_count(in);
    if (count == 0) return;
    const std::uint32_t start = jack_last_frame_time(client_);
    std::lock_guard lock(mutex_);
    for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t event{};
        // The event's bytes lie in JACK's port buffer, valid for this cycle only, so they are
        // copied.
        if (jack_midi_event_get(&event, in, i) == 0)
            heard_.push_back({start + event.time, Bytes(event.buffer, event.buffer + event.size)});
    }
}

} // namespace jack_harness
