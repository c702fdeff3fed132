// The only file that sees JACK.

#include "jack_engine.h"

#include "audio.h"
#include "collector.h"
#include "jack_cycle.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace audio {
namespace {

using namespace std::chrono_literals;

// Note-on and note-off name the same channel and key (0x3C, 60), so the second ends what the first
// started.
constexpr std::uint8_t TEST_NOTE_ON[3] = {0x90, 0x3C, 0x64};
constexpr std::uint8_t TEST_NOTE_OFF[3] = {0x80, 0x3C, 0x00};
// A minimum: tick() sends the note-off, so the note lasts until the first tick at or after 400 ms.
constexpr double TEST_NOTE_MS = 400;
constexpr double ACTIVITY_MS = 150;
// How long the main thread waits for the server's thread to answer.
constexpr auto ANSWER_LIMIT = 500ms;

void quiet(const char*) {}

void report_to_stderr(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The input and output port buffers of one cycle.
class CyclePorts final : public JackCycle::Ports {
  public:
    // Made anew on the stack for each cycle, because JACK's port buffers hold only within the
    // cycle that asked for them. A null input counts as no events, a null output refuses every
    // write.
    CyclePorts(void* in, void* out) : in_(in), out_(out) {}
    std::uint32_t input_count() noexcept override {
        return in_ != nullptr ? jack_midi_get_event_count(in_) : 0;
    }
    // `data` points into the port buffer, nothing is copied: it must not be kept past the cycle.
    // On false the three results are left untouched.
    bool input(std::uint32_t i, std::uint32_t& time, const std::uint8_t*& data,
               std::size_t& size) noexcept override {
        jack_midi_event_t event{};
        if (jack_midi_event_get(&event, in_, i) != 0) return false;
        time = event.time;
        data = event.buffer;
        size = event.size;
        return true;
    }
    // False also when JACK has no room left or the times go backwards: events must be written in
    // order of time.
    bool write(std::uint32_t time, const std::uint8_t* data, std::size_t size) noexcept override {
        return out_ != nullptr && jack_midi_event_write(out_, time, data, size) == 0;
    }

  private:
    void* in_;
    void* out_;
};

} // namespace

// One client on one server, and what its callbacks share with the main
// thread. Dropped only after the client is closed.
struct JackEngine::Session {
    // Not closed by this struct: start_session() closes it when it fails, end_session() otherwise.
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;
    // Made after the plug-in's activation, whose largest call it takes, and before
    // jack_activate(), so process() never finds it null.
    std::unique_ptr<JackCycle> cycle;
    // Never set back: a server that returns gets a new Session.
    std::atomic<bool> shut_down{false};
    std::atomic<bool> ports_changed{false};
    // Filled once by start_session(), then written by the server's notifications and read by the
    // main thread.
    std::atomic<std::uint32_t> period{0}, rate{0};

    // The output buffer is cleared in every cycle before anything is written, as JACK demands;
    // otherwise events of an earlier cycle could go out again. A result other than 0 would have
    // JACK drop the client.
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Session*>(arg);
        void* in = jack_port_get_buffer(self->in, frames);
        void* out = jack_port_get_buffer(self->out, frames);
        if (out != nullptr) jack_midi_clear_buffer(out);
        CyclePorts ports(in, out);
        self->cycle->run(frames, jack_last_frame_time(self->client), ports);
        return 0;
    }
    // Only notes the value: re-activating the plug-in belongs to the main thread, which does it in
    // follow_server_clock().
    static int buffer_size(jack_nframes_t frames, void* arg) {
        static_cast<Session*>(arg)->period.store(frames);
        return 0;
    }
    static int sample_rate(jack_nframes_t rate, void* arg) {
        static_cast<Session*>(arg)->rate.store(rate);
        return 0;
    }
    // Called for ports that come and for ports that go. JACK allows no connecting from inside a
    // notification, so tick() does it.
    static void port_registered(jack_port_id_t, int, void* arg) {
        static_cast<Session*>(arg)->ports_changed.store(true);
    }
    static void on_shutdown(jack_status_t, const char*, void* arg) {
        static_cast<Session*>(arg)->shut_down.store(true);
    }
};

std::unique_ptr<JackEngine> JackEngine::open(const clap_plugin_t* plugin, Reporter report,
                                             std::uint32_t least_max_frames) {
    // The library's own complaints (no server to reach, every second while
    // waiting for one) go nowhere: the engine reports what matters.
    jack_set_error_function(quiet);
    // Both handlers serve the whole process and are set before the first client is opened, so that
    // a failed attempt is silent too.
    jack_set_info_function(quiet);
    // The constructor is private, out of reach of make_unique.
    std::unique_ptr<JackEngine> engine(new JackEngine(plugin, std::move(report), least_max_frames));
    if (!engine->start_session()) return nullptr;
    return engine;
}

// An empty reporter is replaced here, so report_ can be called everywhere without a check; calling
// an empty std::function throws.
JackEngine::JackEngine(const clap_plugin_t* plugin, Reporter report, std::uint32_t least_max_frames)
    : plugin_(plugin), report_(report ? std::move(report) : Reporter(report_to_stderr)),
      least_max_frames_(least_max_frames) {}

JackEngine::~JackEngine() {
    shutdown();
}

std::string JackEngine::client_name() const {
    if (!session_) return {};
    const char* name = jack_get_client_name(session_->client);
    return name != nullptr ? name : "";
}

// A period of 256 with the default least gives a largest call of 8192; a period of 16384 gives
// 16384. On failure rate and largest call become 0, which no running server matches, so
// follow_server_clock() sees a difference at the next tick.
bool JackEngine::activate_plugin(std::uint32_t rate, std::uint32_t period) {
    const std::uint32_t max = std::max(period, least_max_frames_);
    activated_ = plugin_ != nullptr && plugin_->activate != nullptr &&
                 plugin_->activate(plugin_, static_cast<double>(rate), 1, max);
    activated_rate_ = activated_ ? rate : 0;
    activated_max_ = activated_ ? max : 0;
    return activated_;
}

// CLAP wants processing stopped before this, so callers first have the gate closed or finished. A
// second call does nothing.
void JackEngine::deactivate_plugin() {
    if (!activated_) return;
    if (plugin_ != nullptr && plugin_->deactivate != nullptr) plugin_->deactivate(plugin_);
    activated_ = false;
}

bool JackEngine::start_session() {
    auto s = std::make_unique<Session>();
    jack_status_t status{};
    // Without JackNoStartServer the library might launch a server itself, and open_engine() would
    // not fall back to the audio device.
    s->client = jack_client_open(MIDI_CLIENT, JackNoStartServer, &status);
    if (s->client == nullptr) return false;
    s->in = jack_port_register(s->client, MIDI_IN_NAME, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    s->out =
        jack_port_register(s->client, MIDI_OUT_NAME, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    s->period.store(jack_get_buffer_size(s->client));
    s->rate.store(jack_get_sample_rate(s->client));
    // Stays valid when `s` moves into session_: the pointer changes hands, the Session keeps its
    // address.
    Session* raw = s.get();
    // The callbacks must be set before jack_activate(), as JACK takes none from an active client.
    // The chain stops at the first refusal.
    const bool ready =
        s->in != nullptr && s->out != nullptr && s->rate.load() > 0 && s->period.load() > 0 &&
        jack_set_process_callback(s->client, Session::process, raw) == 0 &&
        jack_set_buffer_size_callback(s->client, Session::buffer_size, raw) == 0 &&
        jack_set_sample_rate_callback(s->client, Session::sample_rate, raw) == 0 &&
        jack_set_port_registration_callback(s->client, Session::port_registered, raw) == 0;
    if (ready) jack_on_info_shutdown(s->client, Session::on_shutdown, raw);
    // problem_ is set only when the server did its part and the plug-in refused.
    if (!ready || !activate_plugin(s->rate.load(), s->period.load())) {
        if (ready) problem_ = "the plug-in could not be activated";
        jack_client_close(s->client);
        return false;
    }
    s->cycle = std::make_unique<JackCycle>(plugin_, activated_max_);
    // Opened before the client runs, so the first cycle can already start the plug-in.
    s->cycle->gate().open();
    if (jack_activate(s->client) != 0) {
        // Shuts the gate without waiting. Once the client is closed no cycle can come, so finish()
        // may stop the plug-in from this thread, and only then is it deactivated.
        s->cycle->gate().close(0ms);
        jack_client_close(s->client);
        s->cycle->gate().finish();
        deactivate_plugin();
        return false;
    }
    // Kept outside the session so that status() still has a rate and period while the server is
    // away.
    last_rate_ = s->rate.load();
    last_period_ = s->period.load();
    // Before connect_chosen(), which does nothing without a session. The connections come last
    // because JACK connects ports of active clients only.
    session_ = std::move(s);
    problem_.clear();
    connect_chosen();
    return true;
}

// The cycle on the server's thread does the work; this thread asks for a ticket and looks every
// millisecond until it is answered, the server stops or 500 ms have passed. With the server gone
// no cycle would answer, so it returns at once.
void JackEngine::release_notes(bool mute) {
    if (!session_ || session_->shut_down.load()) return;
    const std::uint64_t ticket = session_->cycle->release(mute);
    const auto until = std::chrono::steady_clock::now() + ANSWER_LIMIT;
    while (!session_->cycle->released(ticket) && !session_->shut_down.load() &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
}

void JackEngine::end_session(bool release) {
    if (!session_) return;
    Session& s = *session_;
    const bool alive = !s.shut_down.load();
    if (alive) {
        // The notes end where they sound, then the server's thread stops
        // processing; only then does the client go.
        if (release) release_notes(true);
        // While the client is still active: the plug-in's stop_processing happens inside a cycle,
        // and after jack_deactivate() there are no more.
        s.cycle->gate().close(std::chrono::duration_cast<std::chrono::milliseconds>(ANSWER_LIMIT));
        jack_deactivate(s.client);
    }
    jack_client_close(s.client);
    // No cycle runs any more: the server's thread could not stop processing
    // when the server went first.
    s.cycle->gate().finish();
    if (!alive) {
        // Read once the client is closed, when no cycle can change the count.
        const std::size_t lost = s.cycle->sounding_notes();
        if (lost > 0)
            report_("audio error: " + std::to_string(lost) +
                    " notes were sounding at the MIDI output and are lost");
    }
    // After finish(), since processing must have stopped before the plug-in is deactivated. The
    // Session goes last: the callbacks held a bare pointer to it until the client was closed.
    deactivate_plugin();
    session_.reset();
}

void JackEngine::shutdown() {
    end_session(true);
    pending_note_offs_.clear();
}

// `flags` picks the direction as the port's owner sees it. JACK answers null when nothing matches,
// otherwise a list ended by null that the caller must free with jack_free().
std::vector<std::string> JackEngine::ports(unsigned long flags) {
    std::vector<std::string> names;
    if (!session_) return names;
    const char** list = jack_get_ports(session_->client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (list == nullptr) return names;
    for (const char** p = list; *p != nullptr; ++p)
        if (!is_ours(*p)) names.emplace_back(*p);
    jack_free(list);
    return names;
}

// The name alone decides while there is no session; with one, the server is also asked whether the
// port belongs to this client.
bool JackEngine::is_ours(const std::string& name) {
    if (is_own_port(name)) return true;
    if (!session_) return false;
    jack_port_t* port = jack_port_by_name(session_->client, name.c_str());
    return port != nullptr && jack_port_is_mine(session_->client, port);
}

std::vector<std::string> JackEngine::midi_input_names() {
    return ports(JackPortIsOutput); // a source sends
}

std::vector<std::string> JackEngine::midi_output_names() {
    return ports(JackPortIsInput); // a destination receives
}

// Can be called at any time and repeatedly: ports that are absent or already connected are passed
// over, so one that appears later is caught by the next call.
void JackEngine::connect_chosen() {
    if (!session_ || session_->shut_down.load()) return;
    Session& s = *session_;
    const std::string in = jack_port_name(s.in), out = jack_port_name(s.out);
    // The name must exist now, point the right way, carry MIDI and not be ours; connecting our
    // output to our input would feed the plug-in its own notes.
    auto present = [&](const std::string& name, unsigned long flags) {
        jack_port_t* port = jack_port_by_name(s.client, name.c_str());
        return port != nullptr && (jack_port_flags(port) & flags) != 0 &&
               std::string(jack_port_type(port)) == JACK_DEFAULT_MIDI_TYPE &&
               !jack_port_is_mine(s.client, port) && !is_own_port(name);
    };
    for (const std::string& name : config_.midi_inputs)
        if (present(name, JackPortIsOutput) && !jack_port_connected_to(s.in, name.c_str()))
            jack_connect(s.client, name.c_str(), in.c_str());
    const std::string& dest = config_.midi_output;
    if (!dest.empty() && present(dest, JackPortIsInput) &&
        !jack_port_connected_to(s.out, dest.c_str()))
        jack_connect(s.client, out.c_str(), dest.c_str());
}

void JackEngine::apply(DeviceConfig setup) {
    std::erase_if(setup.midi_inputs, [](const std::string& n) { return is_own_port(n); });
    if (is_own_port(setup.midi_output)) setup.midi_output.clear();
    // The old choice is kept to find what changed. From inputs {A, B} to {B, C}, A is
    // disconnected, B stays untouched and C is connected by connect_chosen().
    const DeviceConfig old = std::move(config_);
    config_ = std::move(setup);
    if (!session_ || session_->shut_down.load()) return; // connected when the server is back

    Session& s = *session_;
    const std::string in = jack_port_name(s.in), out = jack_port_name(s.out);
    // Sources no longer chosen are let go first; keys they held would never
    // be released, so the plug-in's notes are reset.
    bool removed = false;
    for (const std::string& name : old.midi_inputs)
        if (!contains(config_.midi_inputs, name) && jack_port_connected_to(s.in, name.c_str())) {
            jack_disconnect(s.client, name.c_str(), in.c_str());
            removed = true;
        }
    if (old.midi_output != config_.midi_output) {
        // The notes end where they sound, nothing more goes out until the
        // destination has changed.
        ++output_generation_;
        // Waits before disconnecting, so that the note-offs still reach the old destination. It
        // covers removed sources as well, which is why this branch returns without looking at
        // `removed`.
        release_notes(true);
        if (!old.midi_output.empty() && jack_port_connected_to(s.out, old.midi_output.c_str()))
            jack_disconnect(s.client, out.c_str(), old.midi_output.c_str());
        connect_chosen();
        // Only after the new connection is made, so nothing is sent halfway through the change.
        s.cycle->unmute();
        return;
    }
    // Not muted: the destination stays the same.
    if (removed) release_notes(false);
    connect_chosen();
}

void JackEngine::follow_server_clock() {
    Session& s = *session_;
    const std::uint32_t rate = s.rate.load(), period = s.period.load();
    last_rate_ = rate;
    last_period_ = period;
    // Activated at 48000 Hz for 8192 frames, a period going from 256 to 1024 ends here; a rate of
    // 44100 or a period of 16384 goes on to re-activation.
    if (rate == static_cast<std::uint32_t>(activated_rate_) && period <= activated_max_) return;
    // Off the server's thread: it holds what comes in meanwhile and splits
    // cycles longer than the activation until the plug-in is ready.
    if (!s.cycle->gate().close(std::chrono::duration_cast<std::chrono::milliseconds>(ANSWER_LIMIT)))
        return; // tried again at the next tick
    deactivate_plugin();
    if (!activate_plugin(rate, period)) {
        problem_ = "the plug-in could not be activated at " + std::to_string(rate) + " Hz";
        report_("audio error: " + problem_);
        return;
    }
    // While the gate is still shut, so the first cycle that runs the plug-in again has the new
    // largest call.
    s.cycle->resize(activated_max_);
    s.cycle->gate().open();
}

// Looks after the session in a fixed order: a lost server first, then the search for a new one,
// then new ports, the clock and due note-offs. A tick that has just reconnected leaves the rest to
// the next one.
void JackEngine::tick() {
    const double now = epoch_ms();
    if (session_ && session_->shut_down.load()) {
        report_("audio error: JACK server stopped");
        // No release is asked for, as no cycle is left to carry it.
        end_session(false);
        problem_ = JACK_WAITING;
        retry_at_ms_ = now + RETRY_MS;
        pending_note_offs_.clear();
    }
    if (!session_) {
        if (now >= retry_at_ms_) {
            // Set before the attempt, so failed ones are spaced too: a loss seen at 5000 ms is
            // tried from 6000, then from 7000.
            retry_at_ms_ = now + RETRY_MS;
            // Back: client, ports and connections as they were; the plug-in
            // is activated anew, so no note it held hangs.
            if (start_session()) report_("audio: JACK server is back");
        }
        return;
    }
    // Read and cleared in one step before connecting: a port registered meanwhile sets the flag
    // again and is handled at the next tick.
    if (session_->ports_changed.exchange(false)) connect_chosen();
    follow_server_clock();
    if (pending_note_offs_.empty()) return;
    // The test also sends: each due entry leaves the list, whether or not its note-off still had
    // to go out.
    std::erase_if(pending_note_offs_, [&](const PendingNoteOff& p) {
        if (p.due_ms > now) return false;
        // Only to the destination that got the note-on, and only while the
        // note still sounds there.
        if (p.generation == output_generation_) session_->cycle->send(TEST_NOTE_OFF, true);
        return true;
    });
}

EngineStatus JackEngine::status() {
    EngineStatus st;
    st.engine = ENGINE_JACK;
    st.problem = problem_;
    st.server_clock = true;
    st.clock = ENGINE_JACK;
    st.rate = last_rate_;
    st.buffer = last_period_;
    if (!session_ || session_->shut_down.load()) return st;
    st.rate = session_->rate.load();
    st.buffer = session_->period.load();
    // A source listed twice in the configuration is reported once.
    for (const std::string& name : config_.midi_inputs)
        if (jack_port_connected_to(session_->in, name.c_str()) &&
            !contains(st.connected_inputs, name))
            st.connected_inputs.push_back(name);
    st.output_connected = !config_.midi_output.empty() &&
                          jack_port_connected_to(session_->out, config_.midi_output.c_str());
    return st;
}

// The server sets the clock, so whatever output is named, its current rate and period are the only
// choice.
DeviceOptions JackEngine::device_options(const std::string&) {
    const EngineStatus st = status();
    return {{static_cast<std::uint32_t>(st.rate)}, {st.buffer}};
}

std::vector<std::string> JackEngine::active_inputs() {
    std::vector<std::string> names;
    if (!session_ || session_->shut_down.load()) return names;
    const std::optional<std::uint32_t> last = session_->cycle->last_activity();
    if (!last) return names;
    // One input port serves every source: a message lights them all.
    const std::uint32_t ago = jack_frame_time(session_->client) - *last;
    // 150 ms in frames: 7200 at 48000 Hz.
    if (ago >= ACTIVITY_MS * 0.001 * session_->rate.load()) return names;
    return status().connected_inputs;
}

void JackEngine::send_test_note() {
    if (!session_ || session_->shut_down.load() || !status().output_connected) return;
    // A note-off is planned only if the note-on was accepted. It carries the current generation,
    // so after a change of destination, which already ended the note, it is dropped unsent.
    if (session_->cycle->send(TEST_NOTE_ON))
        pending_note_offs_.push_back({output_generation_, epoch_ms() + TEST_NOTE_MS});
}

std::unique_ptr<Engine> open_engine(const clap_plugin_t* plugin) {
    // Null also when a server answers but refuses a port or the plug-in fails to activate; the
    // other engine is used then too.
    if (std::unique_ptr<JackEngine> jack = JackEngine::open(plugin)) return jack;
    return std::make_unique<Audio>(make_rt_devices(), plugin);
}

} // namespace audio
