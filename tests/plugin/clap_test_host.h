/*
 * Each class fills a CLAP C struct with captureless lambdas and stores its own `this` in the
 * context pointer, and the lambdas cast that pointer back to reach the object's state. A test
 * fills InputEvents, builds a Block, and calls `process()` to get a `clap_process_t` that borrows
 * pointers to the block and both event lists. What the plug-in sends back collects in
 * OutputEvents, in the vectors of Host and in the block's sample buffers. Since everything is
 * linked by address, these objects must stay alive and in place while the plug-in can use them.
 */
#pragma once
// A small CLAP host for tests: event lists in both directions, streams, a
// host structure with the params extension (and, on request, the standalone
// application's own extension), and the driving of one plug-in instance.

#include "clap_abi.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testhost {

// Input events, stored with their full size.
class InputEvents {
  public:
    // The list's context is this object's address, which is why copying is deleted: a copied list
    // would still read the first object's events.
    InputEvents() {
        list_.ctx = this;
        list_.size = [](const clap_input_events_t* l) {
            return static_cast<std::uint32_t>(static_cast<InputEvents*>(l->ctx)->events_.size());
        };
        list_.get = [](const clap_input_events_t* l,
                       std::uint32_t i) -> const clap_event_header_t* {
            auto* self = static_cast<InputEvents*>(l->ctx);
            // An index past the end gives null instead of reading outside the vector.
            if (i >= self->events_.size()) return nullptr;
            return reinterpret_cast<const clap_event_header_t*>(self->events_[i].data());
        };
    }
    InputEvents(const InputEvents&) = delete;

    // Events go out in the order they were added, with no sorting by time, so a caller adds them
    // in ascending `time`, as CLAP expects. E has to begin with the event header and be trivially
    // copyable.
    template <typename E> void add(const E& event) {
        // Whole 64-bit words keep the event aligned for its doubles, which a byte vector would not
        // promise. The size rounds up: 21 bytes give (21 + 7) / 8 = 3 words, or 24 bytes. Each
        // event has its own heap block, so pointers from `get` survive later adds and end at
        // `clear()`.
        std::vector<std::uint64_t> storage((sizeof(E) + 7) / 8);
        std::memcpy(storage.data(), &event, sizeof(E));
        events_.push_back(std::move(storage));
    }
    void note_on(std::uint32_t time, int channel, int key, double velocity) {
        add(note(CLAP_EVENT_NOTE_ON, time, channel, key, velocity));
    }
    void note_off(std::uint32_t time, int channel, int key, double velocity) {
        add(note(CLAP_EVENT_NOTE_OFF, time, channel, key, velocity));
    }
    void midi(std::uint32_t time, std::uint8_t b0, std::uint8_t b1 = 0, std::uint8_t b2 = 0) {
        clap_event_midi_t e{};
        e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
        e.data[0] = b0;
        e.data[1] = b1;
        e.data[2] = b2;
        add(e);
    }
    void param(std::uint32_t time, clap_id id, double value) {
        clap_event_param_value_t e{};
        e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        e.param_id = id;
        // In CLAP, -1 is a wildcard, so with all four fields at -1 the value addresses the
        // parameter as a whole and not a single note, port, channel or key.
        e.note_id = -1;
        e.port_index = -1;
        e.channel = -1;
        e.key = -1;
        e.value = value;
        add(e);
    }
    static clap_event_note_t note(std::uint16_t type, std::uint32_t time, int channel, int key,
                                  double velocity) {
        clap_event_note_t e{};
        e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
        // No note id is given, so a note is matched by port 0, channel and key, and a note-off
        // needs the same channel and key as its note-on.
        e.note_id = -1;
        e.port_index = 0;
        e.channel = static_cast<std::int16_t>(channel);
        e.key = static_cast<std::int16_t>(key);
        e.velocity = velocity;
        return e;
    }
    void clear() { events_.clear(); }
    const clap_input_events_t* list() const { return &list_; }

  private:
    clap_input_events_t list_{};
    std::vector<std::vector<std::uint64_t>> events_;
};

// One event the plug-in pushed, copied.
struct OutEvent {
    // A duplicate of the start of `bytes`, kept so that type and time can be checked without a
    // cast; `bytes` holds the whole event, header included.
    clap_event_header_t header{};
    std::vector<std::uint8_t> bytes;
    template <typename E> E as() const {
        E e{};
        // Copies the smaller of the two sizes, so a short event leaves the tail of `e` zero and a
        // longer one is cut off. The caller checks `header.type` before choosing E.
        std::memcpy(&e, bytes.data(), bytes.size() < sizeof(E) ? bytes.size() : sizeof(E));
        return e;
    }
};

class OutputEvents {
  public:
    OutputEvents() {
        list_.ctx = this;
        list_.try_push = [](const clap_output_events_t* l, const clap_event_header_t* e) {
            auto* self = static_cast<OutputEvents*>(l->ctx);
            // Keeping the copy is the host's business, not the plug-in's.
            bool paused = self->quiet != nullptr && *self->quiet;
            // The flag is lowered only if it was raised, and raised again only in that case, so a
            // flag that was already false stays false. `on_push` runs inside this span too, so its
            // allocations are not counted either.
            if (paused) *self->quiet = false;
            // Runs before the copy is stored, while `e` is still the plug-in's own event; the
            // callback sees `events` without it.
            if (self->on_push) self->on_push(*e);
            OutEvent copy;
            copy.header = *e;
            const auto* p = reinterpret_cast<const std::uint8_t*>(e);
            // The length comes from the event's own `size` field, so the data after the header is
            // kept for event types this class knows nothing about.
            copy.bytes.assign(p, p + e->size);
            self->events.push_back(std::move(copy));
            if (paused) *self->quiet = true;
            return true;
        };
    }
    OutputEvents(const OutputEvents&) = delete;
    const clap_output_events_t* list() const { return &list_; }

    std::vector<OutEvent> events;
    std::function<void(const clap_event_header_t&)> on_push;
    // A flag cleared while an event is copied (an allocation counter's).
    bool* quiet = nullptr;

  private:
    clap_output_events_t list_{};
};

// A stream over a byte vector; reads and writes at most `piece` bytes at a
// time, and can be told to fail after some bytes.
struct MemoryStream {
    std::vector<std::uint8_t> data;
    // Moved by reads only. Writes append to `data`, so a saved state can be read back from the
    // start through the same object.
    std::size_t position = 0;
    std::size_t piece = SIZE_MAX;
    std::size_t fail_after = SIZE_MAX; // -1 once this many bytes went through
    std::int64_t overstate = 0;        // added to every read's answer

    clap_istream_t in{this, [](const clap_istream_t* s, void* buffer, std::uint64_t size) {
                          auto* self = static_cast<MemoryStream*>(s->ctx);
                          // Checked first, so that the subtraction from `fail_after` below cannot
                          // wrap around.
                          if (self->position >= self->fail_after) return std::int64_t{-1};
                          // With 10 bytes of data and a `piece` of 4, reads give 4, 4, 2 and then
                          // 0 for the end. With `fail_after` at 6 they give 4, 2 and then -1.
                          std::size_t n = std::min<std::uint64_t>(
                              {size, self->piece, self->data.size() - self->position,
                               self->fail_after - self->position});
                          if (n > 0) std::memcpy(buffer, self->data.data() + self->position, n);
                          self->position += n;
                          // The end of the stream stays 0 whatever `overstate` is; otherwise a
                          // reader would never see it.
                          return static_cast<std::int64_t>(n) + (n > 0 ? self->overstate : 0);
                      }};
    clap_ostream_t out{this, [](const clap_ostream_t* s, const void* buffer, std::uint64_t size) {
                           auto* self = static_cast<MemoryStream*>(s->ctx);
                           // The limit is tested before a write and does not shorten it: with
                           // `fail_after` at 6 and a `piece` of 4, two writes store 8 bytes and
                           // the third returns -1.
                           if (self->data.size() >= self->fail_after) return std::int64_t{-1};
                           std::size_t n = std::min<std::uint64_t>(size, self->piece);
                           const auto* p = static_cast<const std::uint8_t*>(buffer);
                           self->data.insert(self->data.end(), p, p + n);
                           return static_cast<std::int64_t>(n);
                       }};
};

// The host structure handed to create_plugin.
class Host {
  public:
    explicit Host(bool standalone = false) : standalone_(standalone) {
        host_.clap_version = {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION};
        host_.host_data = this;
        host_.name = "tonwick test host";
        host_.vendor = "tests";
        host_.url = "";
        host_.version = "1";
        host_.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            auto* self = static_cast<Host*>(h->host_data);
            std::string name = id ? id : "";
            // Recorded before the lookup, so ids answered with null appear too; a null id is
            // recorded as an empty string.
            self->asked.push_back(name);
            if (name == CLAP_EXT_PARAMS) return &self->params_;
            if (name == TONWICK_EXT_STANDALONE && self->standalone_) return &self->standalone_ext_;
            return nullptr;
        };
        host_.request_restart = [](const clap_host_t*) {};
        host_.request_process = [](const clap_host_t*) {};
        host_.request_callback = [](const clap_host_t*) {};
        params_.rescan = [](const clap_host_t* h, clap_param_rescan_flags flags) {
            static_cast<Host*>(h->host_data)->rescans.push_back(flags);
        };
        params_.clear = [](const clap_host_t*, clap_id, clap_param_clear_flags) {};
        params_.request_flush = [](const clap_host_t*) {};
        standalone_ext_.show_settings = [](const clap_host_t*) {};
        standalone_ext_.audio_midi_settings = [](const clap_host_t* h, const char* request,
                                                 char* reply, std::size_t capacity) {
            auto* self = static_cast<Host*>(h->host_data);
            self->settings_requests.push_back(request);
            std::string answer = self->settings_reply;
            // The reply is copied whole with its terminator or not at all. The return value is the
            // size needed, terminator included: "{}" returns 3 and is written only if `capacity`
            // is at least 3, so a caller can ask for the size first with a null buffer.
            if (reply != nullptr && capacity > answer.size())
                std::memcpy(reply, answer.c_str(), answer.size() + 1);
            return answer.size() + 1;
        };
    }
    Host(const Host&) = delete;
    const clap_host_t* get() const { return &host_; }

    std::vector<std::string> asked;
    std::vector<clap_param_rescan_flags> rescans;
    std::vector<std::string> settings_requests;
    std::string settings_reply = "{}";

  private:
    bool standalone_;
    clap_host_t host_{};
    clap_host_params_t params_{};
    clap_host_standalone_t standalone_ext_{};
};

// Drives one process call: two output channels pre-filled with a marker so
// that the silence written by the plug-in shows.
struct Block {
    static constexpr float MARKER = 0.25f;
    std::uint32_t frames = 256;
    std::vector<float> left, right;
    float* channels[2] = {nullptr, nullptr};
    clap_audio_buffer_t output{};
    clap_event_transport_t transport{};
    bool has_transport = false;

    // Each channel gets one sample more than `frames`. That last one should still hold MARKER
    // after processing, which lets a test notice a write past the end.
    explicit Block(std::uint32_t n) : frames(n), left(n + 1, MARKER), right(n + 1, MARKER) {
        channels[0] = left.data();
        channels[1] = right.data();
        output.data32 = channels;
        output.channel_count = 2;
    }
    // Until this is called, `process()` passes a null transport. `playing(false)` is a different
    // case: the plug-in then gets a transport with tempo and time signature but without the
    // playing flag.
    void playing(bool is_playing, double tempo = 120.0, int num = 4, int denom = 4) {
        has_transport = true;
        transport = {};
        transport.header = {sizeof transport, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
        transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                          (is_playing ? CLAP_TRANSPORT_IS_PLAYING : 0);
        transport.tempo = tempo;
        transport.tsig_num = static_cast<std::uint16_t>(num);
        transport.tsig_denom = static_cast<std::uint16_t>(denom);
    }
    // The result borrows from this block and both lists and owns nothing. The buffers are not
    // refilled with MARKER here, so a second call on the same block starts from the earlier
    // output.
    clap_process_t process(const InputEvents& in, const OutputEvents& out) {
        clap_process_t p{};
        // In CLAP, -1 says that no steady sample counter is available.
        p.steady_time = -1;
        p.frames_count = frames;
        p.transport = has_transport ? &transport : nullptr;
        p.audio_outputs = &output;
        p.audio_outputs_count = 1;
        p.in_events = in.list();
        p.out_events = out.list();
        return p;
    }
};

} // namespace testhost
