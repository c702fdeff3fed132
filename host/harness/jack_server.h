#pragma once
// A private JACK server with the dummy driver, and clients that play and
// hear MIDI on it with the server's frame of every message, for the tests
// and the benchmark that run the standalone's engines on real ports. The
// server runs under a name of its own, made this program's default server
// (JACK_DEFAULT_SERVER, inherited by the programs it starts), one at a time
// on the machine (the lock).

#include <jack/jack.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace jack_harness {

using Bytes = std::vector<std::uint8_t>;

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A client of that server, never starting one; NULL when none answers.
jack_client_t* open_client(const char* name, const std::string& server);

// Held while this program's server runs. JACK names a client's socket
// after the client alone, not its server, so two programs that each run a
// server and open clients of the same names ("Tonwick", a library's probe)
// at the same moment refuse each other's clients: one server at a time on
// this machine.
class MachineLock {
  public:
    MachineLock();
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;
    bool held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

// A JACK server with the dummy driver at 48 kHz under a name no other
// server uses, made the default server of this program. It is stopped when
// this goes, and by the kernel should this program die first.
class JackServer {
  public:
    // `jackd` is the server program's path; the log goes to `log_folder`.
    JackServer(std::string jackd, const std::string& log_folder, std::uint32_t period = 512);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Whether the server answers a client within a few seconds.
    bool answers();
    // Killed at once (SIGKILL), as a crash would end it; started again
    // under the same name.
    void kill_now();
    void start();

    const std::string& name() const { return name_; }
    const std::string& log() const { return log_; }

  private:
    void stop();

    MachineLock lock_;
    std::string jackd_, name_, log_;
    std::uint32_t period_;
    pid_t pid_ = -1;
};

// A client of its own with at most one MIDI port, whose process callback
// is the deriving class's cycle(); activated once made, closed when it goes.
class Client {
  public:
    // `flags` JackPortIsOutput or JackPortIsInput for the port; no port when
    // `port` is NULL.
    Client(const std::string& server, const char* client, const char* port, unsigned long flags);
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ready() const { return active_; }
    std::string port() const;
    bool connected() const { return port_ != nullptr && jack_port_connected(port_) > 0; }

  protected:
    // Called by the derived class's constructor, once it is whole.
    void activate();
    // One cycle on the server's thread.
    virtual void cycle(jack_nframes_t frames) = 0;

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;

  private:
    static int process(jack_nframes_t frames, void* arg);
    bool active_ = false;
};

// A keyboard: a client with one MIDI source port that plays messages at a
// chosen frame of its next cycle and tells the server's frame they went out
// at.
class Keyboard final : public Client {
  public:
    Keyboard(const std::string& server, const char* client, const char* port);
    ~Keyboard() override;

    // Sent together at `frame` (clamped into the cycle) of the next cycle,
    // after what is still waiting to go.
    void play(std::vector<Bytes> messages, std::uint32_t frame = 0);
    // The server's frame at which the last messages went out, once they did.
    std::optional<std::uint32_t> played_at();

  private:
    void cycle(jack_nframes_t frames) override;

    std::mutex mutex_;
    std::vector<Bytes> outgoing_;
    std::uint32_t frame_ = 0;
    std::optional<std::uint32_t> played_at_;
};

// An instrument: a client with one MIDI sink port that keeps every message
// with the server's frame it arrived at.
class Instrument final : public Client {
  public:
    struct Heard {
        std::uint32_t frame;
        Bytes bytes;
    };

    Instrument(const std::string& server, const char* client, const char* port);
    ~Instrument() override;

    std::vector<Heard> heard();
    void forget();

  private:
    void cycle(jack_nframes_t frames) override;

    std::mutex mutex_;
    std::vector<Heard> heard_;
};

} // namespace jack_harness
