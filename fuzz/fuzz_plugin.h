#pragma once
// The plug-in as the fuzz targets drive it: linked in, so that the fuzzer
// sees its coverage, and reached only through its exported tables with the
// host kit, as a DAW or the standalone application does. Anything a host
// could notice going wrong aborts, which libFuzzer reports as a crash.

#include "clap_host.h"
#include "plugin.h"
#include "scratch_home.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

// Reports a broken promise of the plug-in and stops, so that the input is kept.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// The plug-in's entry, initialised once per process. The plug-in keeps
// presets and logs under $HOME: every fuzz process gets a home folder of its
// own, removed when it ends.
inline const host::Library& library() {
    static const harness::ScratchHome home;
    static const host::Library linked(clap_entry);
    return linked;
}

// The host's output list, one for the whole process: its room is reserved
// once, not for every input. Emptied and taking as many events as its room
// allows.
inline host::OutputEvents& output_list() {
    static host::OutputEvents out;
    out.clear();
    out.limit(SIZE_MAX);
    return out;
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

struct ParamInfo {
    clap_id id;
    double min, max;
};

// One plug-in instance, created through the factory for a DAW's or the
// standalone application's host structure, with the checks a host can make.
class Plugin : public host::Plugin {
  public:
    explicit Plugin(const host::Host& host) : host::Plugin(library(), host) {
        const clap_plugin_factory_t& factory = library().factory();
        if (factory.get_plugin_count(&factory) != 1) fail("not one plug-in in the factory");
        if (params == nullptr || state == nullptr) fail("missing params or state extension");
        for (const clap_param_info_t& info : param_infos())
            infos_.push_back({info.id, info.min_value, info.max_value});
    }

    const std::vector<ParamInfo>& infos() const { return infos_; }

    void activate_or_fail(double rate, std::uint32_t max_frames) {
        if (!activate(rate, 1, max_frames)) fail("activate failed");
    }

    // A fault inside a callback is caught there and turns the instance into
    // a pass-through for good; for the fuzzer that is a crash.
    void check_not_failed() const {
        if (instance_of(plugin)->failed.load()) fail("a fault escaped the processing call");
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
            if (!params->get_value(plugin, info.id, &v)) fail("get_value refused a parameter");
            if (!std::isfinite(v) || v < info.min || v > info.max)
                fail("a parameter value is outside its range");
            char text[256];
            if (params->value_to_text(plugin, info.id, v, text, sizeof text)) {
                if (std::memchr(text, '\0', sizeof text) == nullptr) fail("value text not ended");
                double back = 0.0;
                (void)params->text_to_value(plugin, info.id, text, &back);
            }
        }
    }

    // The state blob as the host stores it.
    std::vector<std::uint8_t> saved() const {
        auto blob = save();
        if (!blob) fail("state save failed");
        return *blob;
    }

  private:
    std::vector<ParamInfo> infos_;
};

// The output of one processing call as a host checks it: known event kinds
// of the right size, inside the block, in time order; parameter values that
// the host can take.
inline void check_output(const Plugin& plugin, const host::OutputEvents& out,
                         std::uint32_t frames) {
    if (out.malformed() > 0) fail("an output event of impossible size");
    std::uint32_t last_time = 0;
    for (const host::EventSlot& e : out) {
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

} // namespace fuzz
