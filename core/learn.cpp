// MIDI learn: controller numbers linked to parameters or to the two lock
// switches. The map is changed only on the main thread; the audio thread reads
// the resolved cache, one array lookup per controller event.

#include "processor.h"

#include <algorithm>

namespace {

CcLink resolve(std::string_view id) {
    CcLink link;
    if (auto target = params::learn_target(id)) {
        link.valid = true;
        link.target = static_cast<std::uint32_t>(*target);
    }
    return link;
}

} // namespace

std::int32_t Processor::cc_for_param(std::string_view id) const {
    for (const auto& [cc, linked] : midi_links)
        if (linked == id) return cc;
    return -1;
}

void Processor::link_midi_cc(std::uint32_t cc, std::string_view id) {
    if (cc > 127) return;
    midi_links[static_cast<std::int32_t>(cc)] = std::string(id);
    cc_cache[cc] = resolve(id);
}

void Processor::unlink_midi_cc(std::int32_t cc) {
    if (cc < 0 || cc > 127) return;
    midi_links.erase(cc);
    cc_cache[static_cast<std::size_t>(cc)] = CcLink{};
}

void Processor::rebuild_midi_cc_param_cache() {
    cc_cache = cc_cache_of(midi_links);
}

std::array<CcLink, 128> Processor::cc_cache_of(const std::map<std::int32_t, std::string>& links) {
    std::array<CcLink, 128> cache{};
    for (const auto& [cc, id] : links)
        if (cc >= 0 && cc <= 127) cache[static_cast<std::size_t>(cc)] = resolve(id);
    return cache;
}

// A linked controller moves its target and is consumed, on either path and
// also while bypass is on; every controller is offered to the learn flow.
bool Processor::apply_learned_controller(const MidiMessage& message) {
    if (!processor::is_controller(message)) return false;
    const std::size_t number = message.data_bytes[1] & 0x7F;
    const std::int32_t value = std::min<std::int32_t>(message.data_bytes[2], 127);
    learn_mailbox = static_cast<std::int32_t>(number);
    const CcLink link = cc_cache[number];
    if (!link.valid) return false;
    if (link.target < PARAM_COUNT) {
        params.set_normalized(link.target, static_cast<float>(value) / 127.0f);
    } else if (link.target == static_cast<std::uint32_t>(LEARN_LOCKTOP) ||
               link.target == static_cast<std::uint32_t>(LEARN_LOCKBOTTOM)) {
        const auto lock_value = static_cast<std::int32_t>(link.target) - 25;
        if (value > 63)
            params.set_plain(param::lock, static_cast<float>(lock_value));
        else if (params.get_int(param::lock) == lock_value)
            params.set_plain(param::lock, 0.0f);
    }
    return true;
}
