#pragma once
// A CLAP host kit over the C tables of clap_abi.h: the plug-in's entry (a
// plug-in file loaded with dlopen, or a plug-in linked into the program), a
// proxy for one instance, the event lists and audio buffers of a processing
// call, memory streams for the state, and the host structure handed to the
// plug-in, with the params extension and, for the standalone application,
// its own extension. The tests, the fuzz targets and the benchmarks drive
// the plug-in through it as a host does; it sees nothing of the plug-in but
// its CLAP tables.
//
// Threads: a Block and the event lists belong to the thread that runs the
// processing call with them; nothing they do while the plug-in runs
// allocates (the output list's room is reserved when it is made). All else
// is for the host's main thread.

#include "clap_abi.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host {

// ---- Events ---------------------------------------------------------------------

// One event as the lists keep it: room for every core event a host sends or
// takes.
union EventSlot {
    clap_event_header_t header;
    clap_event_note_t note;
    clap_event_midi_t midi;
    clap_event_param_value_t param;
    clap_event_param_gesture_t gesture;
    clap_event_transport_t transport;

    // The event as `E`; bytes beyond the event's own size read as zero.
    template <typename E> E as() const {
        E e{};
        std::memcpy(&e, this, header.size < sizeof(E) ? header.size : sizeof(E));
        return e;
    }
};

// The host's events of one processing call, handed over in the order added.
class InputEvents {
  public:
    // Any core event, copied whole.
    template <typename E> void add(const E& event) {
        static_assert(sizeof(E) <= sizeof(EventSlot));
        EventSlot slot;
        std::memset(&slot, 0, sizeof slot);
        std::memcpy(&slot, &event, sizeof(E));
        events_.push_back(slot);
    }
    // CLAP note events on port 0, without a note id.
    void note_on(std::uint32_t time, int channel, int key, double velocity);
    void note_off(std::uint32_t time, int channel, int key, double velocity);
    static clap_event_note_t note(std::uint16_t type, std::uint32_t time, int channel, int key,
                                  double velocity);
    // A MIDI event on port 0.
    void midi(std::uint32_t time, std::uint8_t b0, std::uint8_t b1 = 0, std::uint8_t b2 = 0);
    // A parameter value for every note, port, channel and key.
    void param(std::uint32_t time, clap_id id, double value);

    std::size_t size() const { return events_.size(); }
    bool empty() const { return events_.empty(); }
    EventSlot& operator[](std::size_t i) { return events_[i]; }
    const EventSlot& operator[](std::size_t i) const { return events_[i]; }
    void clear() { events_.clear(); }
    // Orders the events by time, equal times as they were, as a host hands
    // them over.
    void sort_by_time();

    // The CLAP view of this list; valid while the list lives and is not
    // changed or moved.
    const clap_input_events_t* list() const;

  private:
    std::vector<EventSlot> events_;
    mutable clap_input_events_t list_{};
};

// What the plug-in pushes, copied into room reserved when the list is made,
// so that taking an event never allocates. Past the room, or past a smaller
// limit, an event is refused, as by a host whose queue is full; an event of
// impossible size (no event, shorter than a header, longer than any core
// event) is refused and counted.
class OutputEvents {
  public:
    static constexpr std::size_t DEFAULT_ROOM = 8192;

    explicit OutputEvents(std::size_t room = DEFAULT_ROOM);
    OutputEvents(const OutputEvents&) = delete;
    OutputEvents& operator=(const OutputEvents&) = delete;

    const clap_output_events_t* list() const { return &list_; }
    // Forgets the events taken and the impossible ones; the room and the
    // limit stay.
    void clear();
    // Takes at most `events` events (and never more than the room).
    void limit(std::size_t events) { limit_ = std::min(events, room_); }

    std::size_t size() const { return events_.size(); }
    bool empty() const { return events_.empty(); }
    const EventSlot& operator[](std::size_t i) const { return events_[i]; }
    std::span<const EventSlot> events() const { return events_; }
    std::vector<EventSlot>::const_iterator begin() const { return events_.begin(); }
    std::vector<EventSlot>::const_iterator end() const { return events_.end(); }
    std::size_t malformed() const { return malformed_; }

    // Shown every event of possible size before it is taken; it may throw,
    // as a faulty host would.
    std::function<void(const clap_event_header_t&)> on_push;

  private:
    std::vector<EventSlot> events_;
    std::size_t room_;
    std::size_t limit_;
    std::size_t malformed_ = 0;
    clap_output_events_t list_{};
};

// ---- Audio ------------------------------------------------------------------------

// The audio side of processing calls: one stereo output of up to
// `max_frames` frames, and the transport the host reports (none unless
// set). Each channel holds one frame more than a call may use, so that a
// write beyond the block shows.
class Block {
  public:
    explicit Block(std::uint32_t max_frames, float fill = 0.0f);
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Every sample of both channels.
    void fill(float value);
    // A transport with tempo and time signature, playing or stopped.
    void playing(bool is_playing, double tempo = 120.0, int numerator = 4, int denominator = 4);

    // One processing call of `frames` frames (at most max_frames) over these
    // buffers and the lists.
    clap_process_t process(std::uint32_t frames, const InputEvents& in, const OutputEvents& out);

    std::span<const float> left() const { return left_; }
    std::span<const float> right() const { return right_; }

    clap_event_transport_t transport{};
    bool has_transport = false;

  private:
    std::vector<float> left_, right_;
    std::array<float*, 2> channels_{};
    clap_audio_buffer_t output_{};
};

// ---- Streams ------------------------------------------------------------------------

// A stream over bytes in memory, for state save and load; it reads and
// writes at most `piece` bytes a call, and can be told to fail.
struct MemoryStream {
    std::vector<std::uint8_t> data;
    std::size_t position = 0;          // where reading goes on
    std::size_t piece = SIZE_MAX;      // at most this many bytes a call
    std::size_t fail_after = SIZE_MAX; // -1 once this many bytes went through
    std::int64_t overstate = 0;        // added to every read's answer

    MemoryStream();
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    clap_istream_t in{};
    clap_ostream_t out{};
};

// ---- The host structure ---------------------------------------------------------------

// The host structure handed to create_plugin: a DAW's, or with `standalone`
// the standalone application's, which also offers its own extension. Offers
// the params and state extensions either way, and remembers a plug-in's
// request for a main-thread callback until `Plugin::idle` serves it.
class Host {
  public:
    explicit Host(bool standalone = false);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const clap_host_t* clap() const { return &host_; }
    bool standalone() const { return standalone_; }

    // What the plug-in asked of the host, on the main thread.
    std::vector<clap_param_rescan_flags> rescans;
    int dirty_marks = 0; // calls of the state extension's mark_dirty
    std::vector<std::string> settings_requests;
    // Set by request_callback (from any thread), cleared when served.
    mutable std::atomic<bool> callback_requested{false};
    // The standalone application's answer to every settings request.
    std::string settings_reply = "{}";

  private:
    bool standalone_;
    clap_host_t host_{};
    clap_host_params_t params_{};
    clap_host_state_t state_{};
    clap_host_standalone_t standalone_ext_{};
};

// ---- The plug-in ------------------------------------------------------------------------

// A plug-in's entry, initialised for as long as this lives: a plug-in file
// loaded as a host loads it, or a plug-in linked into this program. Throws
// std::runtime_error when the entry or its plug-in factory is missing.
class Library {
  public:
    // The file at `path`, opened with dlopen (local symbols).
    explicit Library(const std::string& path);
    // A plug-in linked in, reached through its entry alone.
    explicit Library(const clap_plugin_entry_t& linked);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The dlopen handle; NULL for a plug-in linked in.
    void* handle() const { return handle_; }
    const clap_plugin_entry_t& entry() const { return *entry_; }
    const clap_plugin_factory_t& factory() const { return *factory_; }

  private:
    void init(const std::string& path);

    void* handle_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_factory_t* factory_ = nullptr;
};

// One instance, created and initialised through a library's factory for a
// host (which must outlive it), and torn down as a host does: processing
// stopped, deactivated, destroyed. Throws std::runtime_error when it cannot
// be created.
class Plugin {
  public:
    // `plugin_id` NULL: the factory's first plug-in.
    Plugin(const Library& library, const Host& host, const char* plugin_id = nullptr);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Deactivates first when active.
    bool activate(double rate, std::uint32_t min_frames, std::uint32_t max_frames);
    // Stops processing first when processing.
    void deactivate();
    bool start_processing();
    void stop_processing();
    bool active() const { return active_; }

    clap_process_status process(Block& block, std::uint32_t frames, const InputEvents& in,
                                const OutputEvents& out) const;

    // The state through the state extension, in calls of at most `piece`
    // bytes; nothing when the plug-in refuses.
    std::optional<std::vector<std::uint8_t>> save(std::size_t piece = SIZE_MAX) const;
    // With `fail_after` set, the stream fails once that many bytes were read.
    bool load(std::span<const std::uint8_t> blob, std::size_t piece = SIZE_MAX,
              std::size_t fail_after = SIZE_MAX) const;

    // Every parameter's description, in the params extension's order.
    // Throws when the plug-in refuses an index below its count.
    std::vector<clap_param_info_t> param_infos() const;

    // What a host's main loop does between calls: serves a main-thread
    // callback the plug-in asked for (calls its on_main_thread). Whether
    // there was one. One plug-in per host for this.
    bool idle() const;

    // The tables, for calls the proxy does not wrap. The extensions are NULL
    // when the plug-in does not offer them.
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_state_t* state = nullptr;

  private:
    const Host* host_;
    bool active_ = false;
    bool processing_ = false;
};

} // namespace host
