#pragma once
// A private JACK server with the dummy driver (host/harness) and a peer
// client with a MIDI source and two MIDI sinks, for the tests that run the
// standalone's engine or the whole program on real ports.

#include "jack_server.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jack_test {

using namespace std::chrono_literals;
using jack_harness::Bytes;
using jack_harness::JackServer;
using jack_harness::open_client;
using jack_harness::wait_until;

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
        server_ = new JackServer(TONWICK_JACKD, ::testing::TempDir());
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
