#pragma once
// A minimal CLAP host for the fuzz targets: it reaches the plug-in only
// through its exported tables (clap_entry, the factory, the plug-in and its
// extensions), as a DAW or the standalone application does, with the plug-in's
// code linked in so that the fuzzer sees its coverage. Anything a host could
// notice going wrong aborts, which libFuzzer reports as a crash.

#include "clap_abi.h"
#include "plugin.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

// Reports a broken promise of the plug-in and stops, so that the input is kept.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// The plug-in keeps presets and logs under $HOME; every fuzz process gets a
// home folder of its own, removed when it ends.
inline void use_private_home() {
    static std::string home;
    if (!home.empty()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "tonwick-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("no temporary home folder");
    home = pattern;
    setenv("HOME", home.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    });
    if (!clap_entry.init("")) fail("clap_entry init failed");
}

// Reads the fuzz input front to back; past its end every value is 0.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
    double f64() {
        std::uint64_t bits = u32() | (static_cast<std::uint64_t>(u32()) << 32);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The host side: a DAW, or the standalone application (which offers its own
// extension and sees no bypass parameter and no state trailer).
class Host {
  public:
    explicit Host(bool standalone) : standalone_(standalone) {
        host_.clap_version = {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION};
        host_.host_data = this;
        host_.name = "fuzz host";
        host_.vendor = "";
        host_.url = "";
        host_.version = "1";
        host_.get_extension = get_extension;
        host_.request_restart = [](const clap_host_t*) {};
        host_.request_process = [](const clap_host_t*) {};
        host_.request_callback = [](const clap_host_t*) {};
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const clap_host_t* clap() const { return &host_; }
    bool standalone() const { return standalone_; }

  private:
    static const void* get_extension(const clap_host_t* host, const char* id) {
        static const clap_host_params_t PARAMS = {
            [](const clap_host_t*, clap_param_rescan_flags) {},
            [](const clap_host_t*, clap_id, clap_param_clear_flags) {},
            [](const clap_host_t*) {},
        };
        static const clap_host_standalone_t STANDALONE = {
            [](const clap_host_t*) {},
            [](const clap_host_t*, const char*, char* reply, size_t capacity) -> size_t {
                static constexpr char NULL_REPLY[] = "null";
                if (reply != nullptr && capacity > 0) {
                    std::size_t n = std::min(capacity - 1, sizeof NULL_REPLY - 1);
                    std::memcpy(reply, NULL_REPLY, n);
                    reply[n] = '\0';
                }
                return sizeof NULL_REPLY;
            },
        };
        const auto* self = static_cast<const Host*>(host->host_data);
        if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &PARAMS;
        if (self->standalone_ && std::strcmp(id, TONWICK_EXT_STANDALONE) == 0) return &STANDALONE;
        return nullptr;
    }

    clap_host_t host_{};
    bool standalone_;
};

struct ParamInfo {
    clap_id id;
    double min, max;
};

// One plug-in instance, created through the factory as a host does.
class Plugin {
  public:
    explicit Plugin(const Host& host) {
        const auto* factory = static_cast<const clap_plugin_factory_t*>(
            clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
        if (factory == nullptr || factory->get_plugin_count(factory) != 1) fail("no factory");
        const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, 0);
        plugin_ = factory->create_plugin(factory, host.clap(), descriptor->id);
        if (plugin_ == nullptr || !plugin_->init(plugin_)) fail("the plug-in was not created");
        params_ = static_cast<const clap_plugin_params_t*>(
            plugin_->get_extension(plugin_, CLAP_EXT_PARAMS));
        state_ = static_cast<const clap_plugin_state_t*>(
            plugin_->get_extension(plugin_, CLAP_EXT_STATE));
        if (params_ == nullptr || state_ == nullptr) fail("missing params or state extension");
        const std::uint32_t count = params_->count(plugin_);
        for (std::uint32_t i = 0; i < count; ++i) {
            clap_param_info_t info{};
            if (!params_->get_info(plugin_, i, &info)) fail("get_info refused a valid index");
            infos_.push_back({info.id, info.min_value, info.max_value});
        }
    }
    ~Plugin() {
        if (active_) plugin_->deactivate(plugin_);
        plugin_->destroy(plugin_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const clap_plugin_t* clap() const { return plugin_; }
    const clap_plugin_params_t& params() const { return *params_; }
    const std::vector<ParamInfo>& infos() const { return infos_; }

    void activate(double rate, std::uint32_t max_frames) {
        if (active_) plugin_->deactivate(plugin_);
        if (!plugin_->activate(plugin_, rate, 1, max_frames)) fail("activate failed");
        active_ = true;
    }
    void deactivate() {
        if (active_) plugin_->deactivate(plugin_);
        active_ = false;
    }
    bool active() const { return active_; }

    // A fault inside a callback is caught there and turns the instance into
    // a pass-through for good; for the fuzzer that is a crash.
    void check_not_failed() const {
        if (instance_of(plugin_)->failed.load()) fail("a fault escaped the processing call");
    }

    const ParamInfo* info_of(clap_id id) const {
        for (const auto& info : infos_)
            if (info.id == id) return &info;
        return nullptr;
    }

    // Every value the host reads is finite and inside the range it was told.
    void check_values() const {
        for (const auto& info : infos_) {
            double v = -1.0;
            if (!params_->get_value(plugin_, info.id, &v)) fail("get_value refused a parameter");
            if (!std::isfinite(v) || v < info.min || v > info.max)
                fail("a parameter value is outside its range");
            char text[256];
            if (params_->value_to_text(plugin_, info.id, v, text, sizeof text)) {
                if (std::memchr(text, '\0', sizeof text) == nullptr) fail("value text not ended");
                double back = 0.0;
                (void)params_->text_to_value(plugin_, info.id, text, &back);
            }
        }
    }

    // The state blob as the host stores it.
    std::vector<std::uint8_t> save() const {
        std::vector<std::uint8_t> blob;
        clap_ostream_t stream{
            &blob,
            [](const clap_ostream_t* s, const void* data, std::uint64_t size) -> std::int64_t {
                auto* out = static_cast<std::vector<std::uint8_t>*>(s->ctx);
                const auto* bytes = static_cast<const std::uint8_t*>(data);
                out->insert(out->end(), bytes, bytes + size);
                return static_cast<std::int64_t>(size);
            }};
        if (!state_->save(plugin_, &stream)) fail("state save failed");
        return blob;
    }

    // Hands `blob` to the state extension in reads of at most `piece` bytes;
    // with `error_at` set, the read at that byte answers -1.
    bool load(const std::vector<std::uint8_t>& blob, std::size_t piece,
              std::size_t error_at = SIZE_MAX) const {
        struct Reader {
            const std::vector<std::uint8_t>* blob;
            std::size_t at, piece, error_at;
        } reader{&blob, 0, piece == 0 ? 1 : piece, error_at};
        clap_istream_t stream{
            &reader, [](const clap_istream_t* s, void* buffer, std::uint64_t size) -> std::int64_t {
                auto* r = static_cast<Reader*>(s->ctx);
                if (r->at >= r->error_at) return -1;
                const std::uint64_t n =
                    std::min<std::uint64_t>({size, r->piece, r->blob->size() - r->at});
                if (n > 0) std::memcpy(buffer, r->blob->data() + r->at, n);
                r->at += n;
                return static_cast<std::int64_t>(n);
            }};
        return state_->load(plugin_, &stream);
    }

  private:
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_params_t* params_ = nullptr;
    const clap_plugin_state_t* state_ = nullptr;
    std::vector<ParamInfo> infos_;
    bool active_ = false;
};

// The events of one processing call, in and out, and its audio output.
class Block {
  public:
    union Event {
        clap_event_header_t header;
        clap_event_note_t note;
        clap_event_midi_t midi;
        clap_event_param_value_t param;
        clap_event_param_gesture_t gesture;
        clap_event_transport_t transport;
    };

    std::vector<Event> in;
    std::vector<Event> out;
    // try_push answers false once this many events were taken.
    std::size_t out_room = SIZE_MAX;

    const clap_input_events_t* in_events() {
        in_list_ = {
            this,
            [](const clap_input_events_t* l) {
                return static_cast<std::uint32_t>(static_cast<Block*>(l->ctx)->in.size());
            },
            [](const clap_input_events_t* l, std::uint32_t i) -> const clap_event_header_t* {
                auto* self = static_cast<Block*>(l->ctx);
                return i < self->in.size() ? &self->in[i].header : nullptr;
            }};
        return &in_list_;
    }

    const clap_output_events_t* out_events() {
        out_list_ = {this, [](const clap_output_events_t* l, const clap_event_header_t* e) {
                         auto* self = static_cast<Block*>(l->ctx);
                         if (self->out.size() >= self->out_room) return false;
                         if (e == nullptr || e->size > sizeof(Event) || e->size < sizeof *e)
                             fail("an output event of impossible size");
                         Event copy{};
                         std::memcpy(&copy, e, e->size);
                         self->out.push_back(copy);
                         return true;
                     }};
        return &out_list_;
    }

    // The output of one processing call as a host checks it: known event
    // kinds of the right size, inside the block, in time order; parameter
    // values that the host can take.
    void check_output(const Plugin& plugin, std::uint32_t frames) const {
        std::uint32_t last_time = 0;
        for (const Event& e : out) {
            const clap_event_header_t& h = e.header;
            if (h.space_id != CLAP_CORE_EVENT_SPACE_ID) fail("output event outside the core space");
            if (h.time >= frames) fail("output event after the end of the block");
            if (h.time < last_time) fail("output events out of time order");
            last_time = h.time;
            switch (h.type) {
            case CLAP_EVENT_MIDI:
                if (h.size != sizeof(clap_event_midi_t)) fail("MIDI event of wrong size");
                break;
            case CLAP_EVENT_PARAM_VALUE: {
                if (h.size != sizeof(clap_event_param_value_t)) fail("value event of wrong size");
                const ParamInfo* info = plugin.info_of(e.param.param_id);
                if (info == nullptr) fail("value event for an unknown parameter");
                if (!std::isfinite(e.param.value) || e.param.value < info->min ||
                    e.param.value > info->max)
                    fail("value event outside the parameter's range");
                break;
            }
            case CLAP_EVENT_PARAM_GESTURE_BEGIN:
            case CLAP_EVENT_PARAM_GESTURE_END:
                if (h.size != sizeof(clap_event_param_gesture_t)) fail("gesture of wrong size");
                if (plugin.info_of(e.gesture.param_id) == nullptr) fail("gesture for unknown id");
                break;
            default:
                fail("an output event of a kind the plug-in never sends");
            }
        }
    }

  private:
    clap_input_events_t in_list_{};
    clap_output_events_t out_list_{};
};

} // namespace fuzz
