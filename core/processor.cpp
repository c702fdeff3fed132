#include "processor.h"
#include "processor_detail.h"

#include <algorithm>

namespace {

template <typename T, std::size_t N> void fill(std::array<T, N>& a, T v) {
    a.fill(v);
}

} // namespace

VoicingChannel::VoicingChannel() {
    fill(key_slots, -1);
    fill(slot_records, -1);
}

Processor::Processor() : scratch_events(MidiBuffer::with_capacity(4096)), channels(16) {
    note_buffer.reserve(32);
    fill(output_note_channel, std::uint8_t{1});
    for (std::size_t i = 0; i < keyswitch_styles.size(); ++i)
        keyswitch_styles[i] = static_cast<std::int32_t>(i);
    reset_matrix_state();
    rebuild_midi_cc_param_cache();
}

namespace {

// The notes that went out still sound in whatever plays them, and only a
// processing call can end them: the next block sends the burst for them.
void drop_performance(Processor& p) {
    if (p.any_note_sounding()) {
        p.silence_pending = true;
        for (std::size_t k = 0; k < p.output_note_counts.size(); ++k)
            if (p.output_note_counts[k] > 0) p.dropped_pitches.set(k);
    }
    p.reset_matrix_state();
}

} // namespace

void Processor::prepare_to_play(double rate) {
    sample_rate = rate;
    sample_clock = 0;
    drop_performance(*this);
}

void Processor::release_resources() {
    sample_clock = 0;
    drop_performance(*this);
}

void Processor::reset() {
    // The notes that went out still sound in whatever plays them, and only a
    // processing call can end them: with notes sounding, the next block
    // silences them (and drops the state then), as after a state load.
    if (any_note_sounding())
        silence_pending = true;
    else
        reset_matrix_state();
}

void Processor::reset_matrix_state() {
    output_note_counts.fill(0);
    // A panic, a kill or a state load comes here on the audio thread: every
    // channel is copied from one default made once, and only the key stacks
    // in use are emptied (the entries above a stack's depth are always
    // default: a release clears the entry it pops).
    static const VoicingChannel DEFAULT_CHANNEL{};
    for (VoicingChannel& ch : channels)
        ch = DEFAULT_CHANNEL;
    for (ClassicKey& key : classic_played)
        if (!key.empty()) key = ClassicKey{};
    classic_slots = ClassicSlots{};
    note_buffer.clear();
    buffer_open = false;
    buffer_elapsed = 0;
    classic_root = -1;
    classic_key_active.fill(0);
    fill(passthrough_masks, std::uint16_t{0});
    fill(classic_unrecorded, std::uint16_t{0});
    classic_moved_class = NoteSet{};
    fill(held_input_keys, std::uint16_t{0});
    fill(voiced_output_keys, std::uint16_t{0});
}

bool Processor::any_note_sounding() const {
    for (std::size_t k = 0; k < 128; ++k) {
        if (output_note_counts[k] > 0 || voiced_output_keys[k] != 0) return true;
        // Classic pass-through notes are counted nowhere else; a state load
        // must kill them rather than forget them.
        if (passthrough_masks[k] != 0) return true;
    }
    for (const VoicingChannel& ch : channels)
        if (ch.voicing.count > 0) return true;
    return false;
}

namespace {
std::vector<std::uint32_t> keys_of(const std::bitset<128>& set) {
    std::vector<std::uint32_t> keys;
    for (std::uint32_t k = 0; k < 128; ++k)
        if (set[k]) keys.push_back(k);
    return keys;
}
} // namespace

std::bitset<128> Processor::held_input_set() const {
    std::bitset<128> set;
    for (std::size_t k = 0; k < 128; ++k)
        if (held_input_keys[k] != 0) set.set(k);
    return set;
}

std::bitset<128> Processor::voiced_output_set() const {
    std::bitset<128> set;
    for (std::size_t k = 0; k < 128; ++k)
        if (voiced_output_keys[k] != 0) set.set(k);
    return set;
}

std::bitset<128> Processor::sounding_output_set() const {
    std::bitset<128> set;
    for (std::uint32_t k = 0; k < 128; ++k) {
        if (voiced_output_keys[k] == 0) continue;
        const auto pitch = static_cast<std::int32_t>(k);
        bool sounding = true;
        for (const VoicingChannel& ch : channels) {
            if (!processor::holds_pitch(ch.voicing, pitch)) continue;
            std::size_t queued = std::min<std::uint64_t>(ch.strum_count, ch.strum_queue.size());
            bool waiting = std::any_of(ch.strum_queue.begin(), ch.strum_queue.begin() + queued,
                                       [&](const StrumNote& n) { return n.pitch == pitch; });
            // A pitch waiting to be strummed or held silently still sounds when
            // a pass-through note of the same key is out on this channel.
            if ((!waiting && ch.silent[k] != 1) || ch.passthrough_counts[k] != 0) {
                sounding = true;
                break;
            }
            sounding = false;
        }
        if (sounding) set.set(k);
    }
    return set;
}

std::vector<std::uint32_t> Processor::active_input_snapshot() const {
    return keys_of(held_input_set());
}

std::vector<std::uint32_t> Processor::voiced_output_snapshot() const {
    return keys_of(voiced_output_set());
}

std::vector<std::uint32_t> Processor::active_output_snapshot() const {
    return keys_of(sounding_output_set());
}
