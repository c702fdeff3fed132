/*
 * Plays the host's part against a plug-in's C function tables. Library opens and initialises the
 * entry, Plugin creates an instance from its factory, and both must be torn down in the reverse
 * order, since the instance's code belongs to the library. For a processing call, Plugin::process
 * has Block gather buffers, transport and both event lists into one clap_process_t; state passes
 * through a MemoryStream instead. The callbacks are lambdas without captures, as C function
 * pointers require, so they find their object through ctx or host_data. Those are raw pointers, so
 * the objects must stay in place while the plug-in can reach them.
 */
#include "clap_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <stdexcept>

namespace host {

// ---- Events ---------------------------------------------------------------------

clap_event_note_t InputEvents::note(std::uint16_t type, std::uint32_t time, int channel, int key,
                                    double velocity) {
    clap_event_note_t e{};
    e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
    // In CLAP, -1 means that no note id is given, so a note-off has to match its note-on by port,
    // channel and key.
    e.note_id = -1;
    e.port_index = 0;
    e.channel = static_cast<std::int16_t>(channel);
    e.key = static_cast<std::int16_t>(key);
    e.velocity = velocity;
    return e;
}

void InputEvents::note_on(std::uint32_t time, int channel, int key, double velocity) {
    add(note(CLAP_EVENT_NOTE_ON, time, channel, key, velocity));
}

void InputEvents::note_off(std::uint32_t time, int channel, int key, double velocity) {
    add(note(CLAP_EVENT_NOTE_OFF, time, channel, key, velocity));
}

void InputEvents::midi(std::uint32_t time, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
    clap_event_midi_t e{};
    e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
    e.data[0] = b0;
    e.data[1] = b1;
    e.data[2] = b2;
    add(e);
}

void InputEvents::param(std::uint32_t time, clap_id id, double value) {
    clap_event_param_value_t e{};
    e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    e.param_id = id;
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    add(e);
}

// CLAP wants a call's events in time order, and add() only appends, so a caller that adds out of
// order must run this before list(). Stability matters for notes: a note-off and a note-on of the
// same key, both at time 10, keep the order in which they were added.
void InputEvents::sort_by_time() {
    std::stable_sort(events_.begin(), events_.end(), [](const EventSlot& a, const EventSlot& b) {
        return a.header.time < b.header.time;
    });
}

const clap_input_events_t* InputEvents::list() const {
    // Set anew on each call, because an InputEvents may be copied or moved and the view must point
    // at the object it is asked of, not at an earlier one.
    list_.ctx = const_cast<InputEvents*>(this);
    list_.size = [](const clap_input_events_t* l) {
        return static_cast<std::uint32_t>(static_cast<const InputEvents*>(l->ctx)->size());
    };
    // The pointer handed out leads into the vector's own storage, so adding an event can leave it
    // dangling. An index at or past the size gives null.
    list_.get = [](const clap_input_events_t* l, std::uint32_t i) -> const clap_event_header_t* {
        const auto* self = static_cast<const InputEvents*>(l->ctx);
        return i < self->size() ? &(*self)[i].header : nullptr;
    };
    return &list_;
}

OutputEvents::OutputEvents(std::size_t room) : room_(room), limit_(room) {
    events_.reserve(room);
    list_.ctx = this;
    list_.try_push = [](const clap_output_events_t* l, const clap_event_header_t* e) {
        auto* self = static_cast<OutputEvents*>(l->ctx);
        // The size is checked before anything is copied: a larger one would run past the slot, and
        // a smaller one would not even hold a whole header.
        if (e == nullptr || e->size < sizeof *e || e->size > sizeof(EventSlot)) {
            ++self->malformed_;
            return false;
        }
        // Runs before the limit is tested, so the callback also sees events that are then refused
        // for lack of room.
        if (self->on_push) self->on_push(*e);
        if (self->events_.size() >= self->limit_) return false;
        EventSlot slot;
        // Clears the slot first, so that a short event leaves zeros behind it instead of
        // indeterminate bytes.
        std::memset(&slot, 0, sizeof slot);
        std::memcpy(&slot, e, e->size);
        self->events_.push_back(slot); // within the reserved room: no allocation
        return true;
    };
}

void OutputEvents::clear() {
    events_.clear();
    malformed_ = 0;
}

// ---- Audio ------------------------------------------------------------------------

Block::Block(std::uint32_t max_frames, float fill)
    : left_(std::size_t{max_frames} + 1, fill), right_(std::size_t{max_frames} + 1, fill) {
    // These pointers stay good because the channel vectors are never resized afterwards; fill()
    // writes in place. A copied Block would still point at the first one's samples.
    channels_ = {left_.data(), right_.data()};
    output_.data32 = channels_.data();
    output_.channel_count = 2;
}

void Block::fill(float value) {
    std::fill(left_.begin(), left_.end(), value);
    std::fill(right_.begin(), right_.end(), value);
}

void Block::playing(bool is_playing, double tempo, int numerator, int denominator) {
    has_transport = true;
    // Starts from zeros, so anything a caller set in the transport earlier is gone. The flags
    // below announce only tempo, time signature and play state, so no song position is on offer.
    transport = {};
    transport.header = {sizeof transport, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
    transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                      (is_playing ? CLAP_TRANSPORT_IS_PLAYING : 0);
    transport.tempo = tempo;
    transport.tsig_num = static_cast<std::uint16_t>(numerator);
    transport.tsig_denom = static_cast<std::uint16_t>(denominator);
}

clap_process_t Block::process(std::uint32_t frames, const InputEvents& in,
                              const OutputEvents& out) {
    // The vectors hold one frame more than the maximum, hence >=. For a block of 256 the size is
    // 257: 256 frames pass and 257 throw.
    if (frames >= left_.size()) throw std::invalid_argument("more frames than the block holds");
    clap_process_t p{};
    // CLAP's value for a host without a steady sample clock.
    p.steady_time = -1;
    p.frames_count = frames;
    p.transport = has_transport ? &transport : nullptr;
    p.audio_outputs = &output_;
    p.audio_outputs_count = 1;
    p.in_events = in.list();
    p.out_events = out.list();
    return p;
}

// ---- Streams ------------------------------------------------------------------------

MemoryStream::MemoryStream() {
    in = {this, [](const clap_istream_t* s, void* buffer, std::uint64_t size) {
              auto* self = static_cast<MemoryStream*>(s->ctx);
              // Tested before the end of the data, so a limit equal to the data's length ends in
              // -1 and not in the 0 of a normal end. With 10 bytes, pieces of 4 and a limit of 7,
              // the reads give 4, 3, then -1.
              if (self->position >= self->fail_after) return std::int64_t{-1};
              const std::size_t n =
                  std::min<std::uint64_t>({size, self->piece, self->data.size() - self->position,
                                           self->fail_after - self->position});
              if (n > 0) std::memcpy(buffer, self->data.data() + self->position, n);
              self->position += n;
              // A read of nothing stays 0 whatever overstate holds, so the plug-in can still see
              // the end of the stream.
              return static_cast<std::int64_t>(n) + (n > 0 ? self->overstate : 0);
          }};
    out = {this, [](const clap_ostream_t* s, const void* buffer, std::uint64_t size) {
               auto* self = static_cast<MemoryStream*>(s->ctx);
               // Looks only at what is already stored, so the last accepted write may pass the
               // limit: with a limit of 5 and pieces of 4, two writes store 8 bytes and the third
               // gets -1.
               if (self->data.size() >= self->fail_after) return std::int64_t{-1};
               const std::size_t n = std::min<std::uint64_t>(size, self->piece);
               const auto* p = static_cast<const std::uint8_t*>(buffer);
               self->data.insert(self->data.end(), p, p + n);
               return static_cast<std::int64_t>(n);
           }};
}

// ---- The host structure ---------------------------------------------------------------

Host::Host(bool standalone) : standalone_(standalone) {
    host_.clap_version = {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION};
    host_.host_data = this;
    host_.name = "tonwick host kit";
    host_.vendor = "";
    host_.url = "";
    host_.version = "1";
    host_.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
        auto* self = static_cast<Host*>(h->host_data);
        if (id == nullptr) return nullptr;
        if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &self->params_;
        if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &self->state_;
        if (self->standalone_ && std::strcmp(id, TONWICK_EXT_STANDALONE) == 0)
            return &self->standalone_ext_;
        return nullptr;
    };
    host_.request_restart = [](const clap_host_t*) {};
    host_.request_process = [](const clap_host_t*) {};
    // Only sets the atomic flag, since the request may come from any thread; Plugin::idle makes
    // the actual call on the main thread.
    host_.request_callback = [](const clap_host_t* h) {
        static_cast<Host*>(h->host_data)->callback_requested = true;
    };
    params_.rescan = [](const clap_host_t* h, clap_param_rescan_flags flags) {
        static_cast<Host*>(h->host_data)->rescans.push_back(flags);
    };
    params_.clear = [](const clap_host_t*, clap_id, clap_param_clear_flags) {};
    state_.mark_dirty = [](const clap_host_t* h) {
        ++static_cast<Host*>(h->host_data)->dirty_marks;
    };
    params_.request_flush = [](const clap_host_t*) {};
    standalone_ext_.show_settings = [](const clap_host_t*) {};
    standalone_ext_.audio_midi_settings = [](const clap_host_t* h, const char* request, char* reply,
                                             std::size_t capacity) {
        auto* self = static_cast<Host*>(h->host_data);
        self->settings_requests.push_back(request != nullptr ? request : "");
        const std::string& answer = self->settings_reply;
        // What fits of the reply, always ended; the whole length either way.
        if (reply != nullptr && capacity > 0) {
            // One byte is kept for the terminator, and the capacity test above stops the
            // subtraction from wrapping at 0. For the reply {} and a capacity of 2, one character
            // and the terminator are written, and the answer is 3, the room the whole reply needs.
            const std::size_t n = std::min(capacity - 1, answer.size());
            std::memcpy(reply, answer.data(), n);
            reply[n] = '\0';
        }
        return answer.size() + 1;
    };
}

// ---- The plug-in ------------------------------------------------------------------------

Library::Library(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(handle_, "clap_entry"));
    // A constructor that throws never gets its destructor run, so the handle has to be closed
    // here. A missing clap_entry symbol also ends up here, as init() throws on a null entry.
    try {
        init(path);
    } catch (...) {
        dlclose(handle_);
        throw;
    }
}

Library::Library(const clap_plugin_entry_t& linked) : entry_(&linked) {
    init("");
}

// The entry must be initialised before it is asked for a factory. When its init fails there is
// nothing to undo, but once it has succeeded, a missing factory must be answered with deinit
// before throwing, because the destructor will not run.
void Library::init(const std::string& path) {
    if (entry_ == nullptr || !entry_->init(path.c_str()))
        throw std::runtime_error("no usable clap_entry");
    factory_ =
        static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (factory_ == nullptr) {
        entry_->deinit();
        throw std::runtime_error("no plug-in factory");
    }
}

Library::~Library() {
    // Must come before dlclose, which may unmap the code that deinit runs.
    entry_->deinit();
    if (handle_ != nullptr) dlclose(handle_);
}

Plugin::Plugin(const Library& library, const Host& host, const char* plugin_id) : host_(&host) {
    const clap_plugin_factory_t& factory = library.factory();
    if (plugin_id == nullptr) {
        const clap_plugin_descriptor_t* first = factory.get_plugin_count(&factory) > 0
                                                    ? factory.get_plugin_descriptor(&factory, 0)
                                                    : nullptr;
        if (first == nullptr) throw std::runtime_error("the factory offers no plug-in");
        plugin_id = first->id;
    }
    plugin = factory.create_plugin(&factory, host.clap(), plugin_id);
    if (plugin == nullptr) throw std::runtime_error("create_plugin failed");
    // CLAP has the host destroy an instance whose init failed, and ~Plugin does not run when this
    // constructor throws. Extensions are queried only afterwards, since CLAP forbids get_extension
    // before init.
    if (!plugin->init(plugin)) {
        plugin->destroy(plugin);
        throw std::runtime_error("the plug-in's init failed");
    }
    params =
        static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
}

Plugin::~Plugin() {
    deactivate();
    plugin->destroy(plugin);
}

// Leaves the instance active but not processing, so start_processing() is a separate step, also
// after a reactivation. A refusal leaves active_ false, and no deactivate call follows later.
bool Plugin::activate(double rate, std::uint32_t min_frames, std::uint32_t max_frames) {
    deactivate();
    active_ = plugin->activate(plugin, rate, min_frames, max_frames);
    return active_;
}

// Processing has to stop before the plug-in is deactivated. The two flags make each step run only
// when its counterpart succeeded, so repeated calls are harmless.
void Plugin::deactivate() {
    stop_processing();
    if (active_) plugin->deactivate(plugin);
    active_ = false;
}

bool Plugin::start_processing() {
    if (!processing_) processing_ = plugin->start_processing(plugin);
    return processing_;
}

void Plugin::stop_processing() {
    if (processing_) plugin->stop_processing(plugin);
    processing_ = false;
}

// Passes the call straight on without looking at the active or processing state, so the caller
// must have activated the instance and started processing. Throws std::invalid_argument when
// frames exceeds what the block holds.
clap_process_status Plugin::process(Block& block, std::uint32_t frames, const InputEvents& in,
                                    const OutputEvents& out) const {
    const clap_process_t call = block.process(frames, in, out);
    return plugin->process(plugin, &call);
}

std::optional<std::vector<std::uint8_t>> Plugin::save(std::size_t piece) const {
    if (state == nullptr) return std::nullopt;
    MemoryStream stream;
    stream.piece = piece;
    if (!state->save(plugin, &stream.out)) return std::nullopt;
    // The move is needed: data is a member of the local stream, and returning it plainly would
    // copy the bytes.
    return std::move(stream.data);
}

bool Plugin::load(std::span<const std::uint8_t> blob, std::size_t piece,
                  std::size_t fail_after) const {
    if (state == nullptr) return false;
    MemoryStream stream;
    stream.data.assign(blob.begin(), blob.end());
    stream.piece = piece;
    stream.fail_after = fail_after;
    return state->load(plugin, &stream.in);
}

bool Plugin::idle() const {
    // The flag is cleared before the call, so a request the plug-in makes from inside
    // on_main_thread is kept for the next idle().
    if (!host_->callback_requested.exchange(false)) return false;
    plugin->on_main_thread(plugin);
    return true;
}

std::vector<clap_param_info_t> Plugin::param_infos() const {
    std::vector<clap_param_info_t> infos;
    if (params == nullptr) return infos;
    const std::uint32_t count = params->count(plugin);
    infos.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
        if (!params->get_info(plugin, i, &infos[i]))
            throw std::runtime_error("get_info refused an index below the count");
    return infos;
}

} // namespace host
