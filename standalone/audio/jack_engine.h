#pragma once
// The standalone on a JACK server (pipewire-jack counts): one client named
// "Tonwick" (with the server's own suffix when the name is taken) and two
// MIDI ports of fixed names, "Tonwick In" and "Tonwick Out", connected to the
// chosen sources and the chosen destination. Each cycle runs the plug-in
// inside the server's process callback (JackCycle): the server's rate and
// period are the clock, and nothing is added to the latency.
//
// The server's period or rate may change: the plug-in is re-activated
// (off the server's thread) when it must be, and processing goes on. A
// server that goes away is looked for every second; when it is back, the
// client, its ports and their connections come back without any action. A
// chosen port that appears later is connected at once.
//
// Threads: every call is the main thread's. The server calls its process
// callback on its own thread and its notifications on another; both only
// touch atomics and the JackCycle.

#include "clap_abi.h"
#include "engine.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace audio {

class JackEngine final : public Engine {
  public:
    // How often a server that went away is looked for.
    static constexpr double RETRY_MS = 1000;

    using Reporter = std::function<void(const std::string&)>;

    // The plug-in is activated for calls of up to this many frames, or the
    // period when that is longer: a period change within it needs no
    // re-activation (which would drop a recording in progress).
    static constexpr std::uint32_t LEAST_MAX_FRAMES = 8192;

    // The engine on the JACK server that answers now (the default server);
    // nothing when none answers. The plug-in is activated for it at once,
    // for calls of up to the period or `least_max_frames`, whichever is
    // longer.
    static std::unique_ptr<JackEngine> open(const clap_plugin_t* plugin, Reporter report = nullptr,
                                            std::uint32_t least_max_frames = LEAST_MAX_FRAMES);
    ~JackEngine() override;
    JackEngine(const JackEngine&) = delete;
    JackEngine& operator=(const JackEngine&) = delete;

    // The MIDI choice is applied; the audio choice is the other engine's and
    // is kept as given.
    void apply(DeviceConfig setup) override;
    void shutdown() override;
    void tick() override;

    const DeviceConfig& config() const override { return config_; }
    EngineStatus status() override;
    DeviceOptions device_options(const std::string& output) override;
    std::vector<std::string> output_names() override { return {}; }
    std::vector<std::string> midi_input_names() override;
    std::vector<std::string> midi_output_names() override;
    std::vector<std::string> active_inputs() override;
    void send_test_note() override;

    // Our client's name on the server ("Tonwick", or with its suffix), and
    // whether a server is there now.
    std::string client_name() const;
    bool connected_to_server() const { return session_ != nullptr; }
    // The plug-in's activation: its rate and largest call.
    double activated_rate() const { return activated_rate_; }
    std::uint32_t activated_max_frames() const { return activated_max_; }

  private:
    struct Session;

    JackEngine(const clap_plugin_t* plugin, Reporter report, std::uint32_t least_max_frames);
    // A client with its ports and callbacks on the server, the plug-in
    // activated for it and the client running; nothing when no server
    // answers or it refuses.
    bool start_session();
    // The client closed (its server gone or not), the plug-in deactivated.
    void end_session(bool release_notes);
    bool activate_plugin(std::uint32_t rate, std::uint32_t period);
    void deactivate_plugin();
    // Re-activation for a new rate, or a period beyond the activation.
    void follow_server_clock();
    // Connects the chosen ports that are there and not connected yet.
    void connect_chosen();
    // Has the cycle end every sounding note (and mute the output, for a
    // change of destination) and waits until the server has carried it.
    void release_notes(bool mute);
    std::vector<std::string> ports(unsigned long flags);
    bool is_ours(const std::string& name);

    const clap_plugin_t* plugin_;
    Reporter report_;
    std::uint32_t least_max_frames_;
    DeviceConfig config_;
    std::unique_ptr<Session> session_;
    bool activated_ = false;
    double activated_rate_ = 0;
    std::uint32_t activated_max_ = 0;
    std::uint32_t last_rate_ = 0, last_period_ = 0;
    std::string problem_;
    double retry_at_ms_ = 0;
    std::uint64_t output_generation_ = 0;
    struct PendingNoteOff {
        std::uint64_t generation;
        double due_ms;
    };
    std::vector<PendingNoteOff> pending_note_offs_;
};

// The engine for this machine: JACK when a JACK server answers, else the
// audio device and MIDI ports through RtAudio and RtMidi.
std::unique_ptr<Engine> open_engine(const clap_plugin_t* plugin);

} // namespace audio
