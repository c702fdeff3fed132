#include "plugin.h"

#include "guard.h"
#include "text.h"

#include <dlfcn.h>
#ifdef __linux__
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstring>
#include <limits>
#include <thread>
#include <utility>

// ---------------------------------------------------------------------------
// Helpers

namespace {

constexpr clap_version_t CLAP_1_2_2{CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION};

constexpr const char* PLUGIN_ID = "com.orrevin.tonwick";

// Copies `text` into a fixed CLAP name field, cut to fit, NUL-terminated.
template <std::size_t N> void copy_name(char (&field)[N], std::string_view text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

std::atomic<bool> main_thread_known{false};
std::thread::id main_thread_id;

// Once an instance exists, the plug-in's file stays loaded for the life of
// the process, whatever the host unloads later: the fault hook, the update
// check's workers and their network client all point into it.
void keep_this_library_loaded() {
    static std::once_flag ONCE;
    std::call_once(ONCE, [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&keep_this_library_loaded), &info) == 0 ||
            info.dli_fname == nullptr)
            return;
        // Takes a reference of its own that nothing gives back.
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

} // namespace

void note_main_thread() {
    static std::once_flag ONCE;
    std::call_once(ONCE, [] {
        main_thread_id = std::this_thread::get_id();
        main_thread_known.store(true, std::memory_order_release);
    });
}

bool on_main_thread(const HostPtr& host) {
    const auto* check =
        static_cast<const clap_host_thread_check_t*>(host.extension(CLAP_EXT_THREAD_CHECK));
    if (check != nullptr && check->is_main_thread != nullptr)
        return check->is_main_thread(host.host);
    if (!main_thread_known.load(std::memory_order_acquire)) return true;
    return std::this_thread::get_id() == main_thread_id;
}

// ---------------------------------------------------------------------------
// HostPtr

const void* HostPtr::extension(const char* id) const {
    if (host == nullptr || host->get_extension == nullptr) return nullptr;
    return host->get_extension(host, id);
}

bool HostPtr::is_standalone() const {
    return extension(TONWICK_EXT_STANDALONE) != nullptr;
}

std::optional<std::string> HostPtr::audio_midi_settings(std::string_view request) const {
    const auto* table =
        static_cast<const clap_host_standalone_t*>(extension(TONWICK_EXT_STANDALONE));
    if (table == nullptr || table->audio_midi_settings == nullptr) return std::nullopt;
    if (request.find('\0') != std::string_view::npos) return std::nullopt;
    std::string text(request); // c_str() gives the terminating NUL

    constexpr std::size_t FIRST_ROOM = 65536;
    std::vector<char> reply(FIRST_ROOM, '\0');
    std::size_t needed = table->audio_midi_settings(host, text.c_str(), reply.data(), reply.size());
    if (needed > FIRST_ROOM) {
        reply.assign(needed, '\0');
        table->audio_midi_settings(host, text.c_str(), reply.data(), reply.size());
    }
    std::string_view all(reply.data(), reply.size());
    return text::valid_utf8(all.substr(0, all.find('\0')));
}

void HostPtr::mark_dirty() const {
    const auto* state = static_cast<const clap_host_state_t*>(extension(CLAP_EXT_STATE));
    if (state != nullptr && state->mark_dirty != nullptr) state->mark_dirty(host);
}

void HostPtr::request_callback() const {
    if (host != nullptr && host->request_callback != nullptr) host->request_callback(host);
}

// ---------------------------------------------------------------------------
// Engine, Shared, Instance

Engine::Engine()
    : input_buffer(MidiBuffer::with_capacity(EVENT_BUFFER_ROOM)),
      output_buffer(MidiBuffer::with_capacity(OUTPUT_BUFFER_ROOM)) {
    gestures.reserve(GESTURE_ROOM);
    matched_plain.fill(std::numeric_limits<float>::quiet_NaN());
    matched_reported.fill(std::numeric_limits<float>::quiet_NaN());
}

void Engine::clear_keyboards() {
    for (auto& k : keyboards)
        k.clear();
}

Shared::Shared() : created(std::chrono::steady_clock::now()) {}

// ---------------------------------------------------------------------------
// The engine lock's other side

namespace {

#ifdef __linux__
long membarrier(int command) {
    return syscall(SYS_membarrier, command, 0, 0);
}
#endif

// Has every thread of the process pass a full memory barrier before it
// returns (a thread that is not running passed one when it stopped).
void barrier_everywhere() {
#ifdef __linux__
    membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
#endif
}

} // namespace

bool EngineMutex::asymmetric_ready() {
    // The process registers once; a system without the command (an old
    // kernel, or a sandbox that filters the call) leaves both sides on the
    // shared mutex.
    static const bool ready = [] {
#ifdef __linux__
        const long commands = membarrier(MEMBARRIER_CMD_QUERY);
        return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
               membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
#else
        return false;
#endif
    }();
    return ready;
}

void EngineMutex::lock() {
    others_.lock();
    if (asymmetric_) enter_other_side(true);
}

bool EngineMutex::try_lock() {
    if (!others_.try_lock()) return false;
    if (!asymmetric_ || enter_other_side(false)) return true;
    others_.unlock();
    return false;
}

void EngineMutex::unlock() {
    if (asymmetric_) leave_other_side();
    others_.unlock();
}

bool EngineMutex::enter_other_side(bool wait) {
    for (;;) {
        other_.store(IN, std::memory_order_relaxed);
        // After the barrier the processing call either shows itself in here,
        // or sees this side in at its next look and waits.
        barrier_everywhere();
        if (block_.load(std::memory_order_acquire) == OUT) return true;
        // The block goes first: this side steps aside (waking the processing
        // call, which may wait for that) until the block is over.
        other_.store(wait ? ASIDE : OUT, std::memory_order_release);
        other_.notify_one();
        if (!wait) return false;
        while (block_.load(std::memory_order_acquire) != OUT)
            block_.wait(IN, std::memory_order_acquire);
    }
}

void EngineMutex::leave_other_side() {
    other_.store(OUT, std::memory_order_release);
    // The processing call may wait for it.
    other_.notify_one();
}

void EngineMutex::wait_for_others() {
    while (other_.load(std::memory_order_acquire) == IN)
        other_.wait(IN, std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Plug-in callbacks

namespace {

bool plugin_init(const clap_plugin_t*) noexcept {
    return true;
}

void plugin_destroy(const clap_plugin_t* plugin) {
    fault::guarded("plugin_destroy", [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr) return;
        // The editor first: it holds a share of the engine, the host's timers
        // and descriptor and the editor program. Off the main thread that is
        // handed to the main thread, and the instance ends there.
        if (!close_editor(*instance, true)) return;
        // The engine goes with the last share of it.
        instance->shared.reset();
        delete instance;
    });
}

bool plugin_activate(const clap_plugin_t* plugin, double sample_rate, std::uint32_t,
                     std::uint32_t) {
    return fault::guarded("plugin_activate", false, [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr) return false;
        // Times in samples come from the rate; a rate that is no number, not
        // positive or beyond any audio device would overflow them.
        if (!(sample_rate > 0.0 && sample_rate <= MAX_SAMPLE_RATE)) return false;
        std::optional<std::string> left_file;
        {
            auto engine = instance->shared->lock();
            engine->processor.prepare_to_play(sample_rate);
            // Room for whole blocks, so that processing never allocates.
            engine->input_buffer.reserve(EVENT_BUFFER_ROOM);
            engine->output_buffer.reserve(OUTPUT_BUFFER_ROOM);
            left_file = engine->capture.reset();
            engine->clear_keyboards();
        }
        // The last exported take goes with it, deleted after the lock.
        capture::remove_export(left_file);
        return true;
    });
}

void plugin_deactivate(const clap_plugin_t* plugin) {
    fault::guarded("plugin_deactivate", [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr) return;
        auto engine = instance->shared->lock();
        engine->processor.release_resources();
        engine->clear_keyboards();
    });
}

bool plugin_start_processing(const clap_plugin_t*) noexcept {
    return true;
}

void plugin_stop_processing(const clap_plugin_t*) noexcept {}

void plugin_reset(const clap_plugin_t* plugin) {
    fault::guarded("plugin_reset", [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr) return;
        auto engine = instance->shared->lock();
        engine->processor.reset();
        engine->clear_keyboards();
    });
}

const void* plugin_get_extension(const clap_plugin_t*, const char* id) {
    return fault::guarded<const void*>("plugin_get_extension", nullptr, [&]() -> const void* {
        if (id == nullptr) return nullptr;
        std::string_view name(id);
        if (name == CLAP_EXT_STATE) return &STATE;
        if (name == CLAP_EXT_PARAMS) return &PARAMS;
        if (name == CLAP_EXT_NOTE_PORTS) return &NOTE_PORTS;
        if (name == CLAP_EXT_AUDIO_PORTS) return &AUDIO_PORTS;
        if (name == CLAP_EXT_GUI) return &GUI;
        if (name == CLAP_EXT_TIMER_SUPPORT) return &TIMER_SUPPORT;
        if (name == CLAP_EXT_POSIX_FD_SUPPORT) return &POSIX_FD_SUPPORT;
        return nullptr;
    });
}

void plugin_on_main_thread(const clap_plugin_t* plugin) {
    fault::guarded("plugin_on_main_thread", [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr) return;
        // A destroy or gui destroy the host called off the main thread.
        if (instance->destroy_due.load()) {
            close_editor(*instance, true);
            instance->shared.reset();
            delete instance;
            return;
        }
        if (instance->editor_close_due.exchange(false)) close_editor(*instance, false);
        if (!instance->rescan_due.exchange(false)) return;
        const auto* params =
            static_cast<const clap_host_params_t*>(instance->host.extension(CLAP_EXT_PARAMS));
        if (params != nullptr && params->rescan != nullptr)
            params->rescan(instance->host.host, CLAP_PARAM_RESCAN_VALUES);
    });
}

// ---------------------------------------------------------------------------
// Ports: one MIDI note port each way, one silent stereo output.

std::uint32_t note_ports_count(const clap_plugin_t*, bool) noexcept {
    return 1;
}

bool note_ports_get(const clap_plugin_t*, std::uint32_t index, bool is_input,
                    clap_note_port_info_t* info) {
    return fault::guarded("note_ports_get", false, [&] {
        if (index != 0 || info == nullptr) return false;
        info->id = 0;
        info->supported_dialects = CLAP_NOTE_DIALECT_MIDI;
        info->preferred_dialect = CLAP_NOTE_DIALECT_MIDI;
        copy_name(info->name, is_input ? "MIDI Input" : "MIDI Output");
        return true;
    });
}

std::uint32_t audio_ports_count(const clap_plugin_t*, bool is_input) noexcept {
    return is_input ? 0 : 1;
}

bool audio_ports_get(const clap_plugin_t*, std::uint32_t index, bool is_input,
                     clap_audio_port_info_t* info) {
    return fault::guarded("audio_ports_get", false, [&] {
        if (index != 0 || is_input || info == nullptr) return false;
        info->id = 0;
        copy_name(info->name, "Output");
        info->flags = CLAP_AUDIO_PORT_IS_MAIN;
        info->channel_count = 2;
        info->port_type = CLAP_PORT_STEREO;
        info->in_place_pair = CLAP_INVALID_ID;
        return true;
    });
}

// ---------------------------------------------------------------------------
// Entry and factory

bool entry_init(const char*) noexcept {
    return true;
}

void entry_deinit() noexcept {}

const void* entry_get_factory(const char* factory_id) {
    return fault::guarded<const void*>("entry_get_factory", nullptr, [&]() -> const void* {
        if (factory_id == nullptr) return nullptr;
        note_main_thread();
        return std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &FACTORY : nullptr;
    });
}

std::uint32_t factory_count(const clap_plugin_factory_t*) noexcept {
    return 1;
}

const clap_plugin_descriptor_t* factory_descriptor(const clap_plugin_factory_t*,
                                                   std::uint32_t index) noexcept {
    return index == 0 ? &DESCRIPTOR : nullptr;
}

const clap_plugin_t* factory_create(const clap_plugin_factory_t*, const clap_host_t* host,
                                    const char* plugin_id) {
    return fault::guarded<const clap_plugin_t*>(
        "factory_create", nullptr, [&]() -> const clap_plugin_t* {
            if (plugin_id == nullptr || std::strcmp(plugin_id, PLUGIN_ID) != 0) return nullptr;
            logs::install_panic_log();
            keep_this_library_loaded();
            auto* instance = new Instance(host);
            return &instance->plugin;
        });
}

constexpr const char* FEATURES[] = {"instrument", "synthesizer", nullptr};

} // namespace

Instance::Instance(const clap_host_t* host_pointer) : shared(std::make_shared<Shared>()) {
    host.host = host_pointer;
    {
        auto engine = shared->lock();
        // Factory presets when the folder lacks them, then the user's default
        // preset, view settings and keyswitch layout. What was loaded is what
        // the host starts from, so none of it is reported as a change.
        engine->files.initialise_instance(engine->processor, engine->ui);
        engine->mark_reported();
    }
    plugin.desc = &DESCRIPTOR;
    plugin.plugin_data = this;
    plugin.init = plugin_init;
    plugin.destroy = plugin_destroy;
    plugin.activate = plugin_activate;
    plugin.deactivate = plugin_deactivate;
    plugin.start_processing = plugin_start_processing;
    plugin.stop_processing = plugin_stop_processing;
    plugin.reset = plugin_reset;
    plugin.process = plugin_process;
    plugin.get_extension = plugin_get_extension;
    plugin.on_main_thread = plugin_on_main_thread;
}

// The maker's web and support addresses are not ours to invent: left empty.
const clap_plugin_descriptor_t DESCRIPTOR = {
    CLAP_1_2_2, PLUGIN_ID, "Tonwick", "Orrevin", "", "", "", "2.0.1", "Tonwick", FEATURES,
};

const clap_plugin_factory_t FACTORY = {factory_count, factory_descriptor, factory_create};

const clap_plugin_note_ports_t NOTE_PORTS = {note_ports_count, note_ports_get};
const clap_plugin_audio_ports_t AUDIO_PORTS = {audio_ports_count, audio_ports_get};

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_1_2_2,
    entry_init,
    entry_deinit,
    entry_get_factory,
};
