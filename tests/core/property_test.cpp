// Random performances through the block processor: whatever a player, a
// host (transport stops, state loads, resets) and the controllers do, once every key and pedal is
// up, the locks, strum hold and Strum Keys are off and nothing waits any more, every note that went
// out has been ended and every count the engine keeps is zero.
//
// A failing seed is printed; add it to REGRESSION_SEEDS so it stays covered.
// TONWICK_PROPERTY_TRACE=<seed> prints that seed's blocks, input and output.

#include "documents.h"
#include "processor.h"
#include "processor_fixture.h"
#include "random_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using support::Rng;

// Appends piece by piece. GCC 12 at -O2 and above warns falsely (-Wrestrict)
// about some "text" + std::string expressions inside loops.
template <typename... Pieces> void append(std::string& s, const Pieces&... pieces) {
    (s += ... += pieces);
}

std::string hex(std::uint8_t b) {
    char s[3];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

std::string describe(const MidiBuffer& buffer) {
    std::string s;
    for (const MidiEvent& e : buffer) {
        append(s, " ", std::to_string(e.offset), ":");
        for (std::uint8_t b : e.message.data())
            s += hex(b);
    }
    return s;
}

// What sounds downstream, as a synthesizer that stacks voices would hear the
// output: a note-on starts one more voice of (channel, pitch), a note-off ends
// one, All Notes Off and All Sound Off end every note of their channel.
struct Listener {
    std::array<std::array<std::int32_t, 128>, 16> voices{};
    std::int32_t repeated_note_ons = 0; // a note-on for a note that already sounds
    std::int32_t stray_note_offs = 0;   // a note-off for a note that does not sound

    void hear(const MidiBuffer& output) {
        for (const MidiEvent& e : output) {
            const MidiMessage& m = e.message;
            const std::uint8_t kind = m.data_bytes[0] & 0xF0;
            auto& channel = voices[m.data_bytes[0] & 0x0F];
            if (kind == 0x90 && m.data_bytes[2] != 0) {
                if (channel[m.data_bytes[1] & 0x7F]++ > 0) ++repeated_note_ons;
            } else if (kind == 0x80 || kind == 0x90) {
                std::int32_t& n = channel[m.data_bytes[1] & 0x7F];
                if (n > 0)
                    --n;
                else
                    ++stray_note_offs;
            } else if (kind == 0xB0 && (m.data_bytes[1] == 123 || m.data_bytes[1] == 120)) {
                channel.fill(0);
            }
        }
    }

    std::string sounding() const {
        std::string s;
        for (std::size_t c = 0; c < 16; ++c)
            for (std::size_t p = 0; p < 128; ++p)
                if (voices[c][p] != 0)
                    s += " ch" + std::to_string(c + 1) + "/" + std::to_string(p) + "x" +
                         std::to_string(voices[c][p]);
        return s;
    }
};

// Controllers linked for MIDI learn at the start; state loads bring others.
struct Link {
    std::uint8_t cc;
    const char* target;
};
constexpr std::array<Link, 16> LINKS{{{20, "locktop"},
                                      {21, "lockbottom"},
                                      {22, "style"},
                                      {23, "mode"},
                                      {24, "strum"},
                                      {25, "strumkeys"},
                                      {26, "strumhold"},
                                      {27, "bypass"},
                                      {28, "intrans"},
                                      {29, "insplit"},
                                      {30, "lock"},
                                      {31, "ksstart"},
                                      {32, "regsplit"},
                                      {33, "buffer"},
                                      {34, "maxhigh"},
                                      {35, "panic"}}};

// A held key as the player holds it: note-off comes on the note-on's channel.
struct Held {
    std::uint8_t channel;
    std::uint8_t key;
};

// The performances: every setting roams, or (strumming) large chords build
// up on three channels with few events a block, long blocks at low rates,
// strummed, so that several channels' buffer windows run out together while
// their strums still run and keyswitches and scale changes re-voice them.
enum class Style { roaming, strumming };

class Performance {
  public:
    explicit Performance(std::uint64_t seed, Style style = Style::roaming)
        : rng(seed), host_rng(seed ^ 0x486F737452657365ull), seed_(seed),
          strumming_(style == Style::strumming) {
        const char* trace = std::getenv("TONWICK_PROPERTY_TRACE");
        tracing_ = trace != nullptr && std::strtoull(trace, nullptr, 10) == seed;
    }

    // Plays the performance; the text of the first fault found, or nothing.
    std::optional<std::string> play() {
        static constexpr std::array<double, 4> RATES{44100.0, 48000.0, 96000.0, 22050.0};
        rate_ = RATES[static_cast<std::size_t>(strumming_ ? 3 * rng.below(2)
                                                          : rng.below(RATES.size()))];
        p.prepare_to_play(rate_);
        if (strumming_) {
            set(param::strum, static_cast<float>(rng.range(50, 400)));
            set(param::strumdir, static_cast<float>(rng.below(4)));
            set(param::buffer, static_cast<float>(rng.range(5, 100)));
            set(param::style, static_cast<float>(rng.below(16)));
        }
        for (const Link& link : LINKS)
            if (rng.chance(800)) p.link_midi_cc(link.cc, link.target);
        channel_count_ = strumming_ ? 3 : rng.chance(100) ? 16 : rng.range(1, 4);
        transport_ = rng.chance(300);
        classic_ = rng.chance(500);
        host_resets_ = host_rng.chance(300);

        const std::int32_t blocks = rng.range(40, 160);
        for (std::int32_t b = 0; b < blocks && !fault_; ++b) {
            between_blocks();
            run_block(random_events());
        }
        if (fault_) return fault_;
        return finish();
    }

  private:
    Processor p;
    UiSettings ui;
    Rng rng;
    // Host resets draw from a stream of their own, so that they leave every
    // other choice of a seed's performance as it was before they were added.
    Rng host_rng;
    std::uint64_t seed_;
    Listener listener;
    MidiBuffer input = MidiBuffer::with_capacity(4096);
    MidiBuffer output = MidiBuffer::with_capacity(4096);
    std::vector<Held> held;
    std::array<bool, 16> pedal{};
    std::optional<std::string> fault_;
    double rate_ = 44100.0;
    std::int32_t channel_count_ = 1;
    bool transport_ = false;
    bool classic_ = false;
    bool host_resets_ = false;
    bool playing_ = false;
    bool tracing_ = false;
    bool strumming_ = false;
    std::int32_t block_number_ = 0;

    void set(std::size_t index, float plain) {
        p.params.set_plain(index, plain);
        if (tracing_)
            std::printf("  set %s = %g\n", std::string(PARAM_SPECS[index].id).c_str(),
                        static_cast<double>(p.params.raw(index)));
    }

    // Some performances keep mostly to the classic per-note path, the others
    // roam over every setting and mostly use the chord path.
    bool per_note() { return classic_ && rng.chance(900); }

    void random_parameter() {
        switch (rng.below(20)) {
        case 0:
        case 1: {
            static constexpr std::array<float, 9> PER_NOTE{0, 1, 2, 3, 4, 5, 6, 9, 10};
            set(param::style, per_note()
                                  ? PER_NOTE[static_cast<std::size_t>(rng.below(PER_NOTE.size()))]
                                  : static_cast<float>(rng.below(16)));
            break;
        }
        case 2:
            set(param::mode, static_cast<float>(rng.below(2)));
            break;
        case 3:
            set(param::strum,
                per_note() || rng.chance(400) ? 0.0f : static_cast<float>(rng.range(1, 300)));
            break;
        case 4:
            set(param::strumdir, static_cast<float>(rng.below(4)));
            break;
        case 5:
        case 6:
            set(param::lock, per_note() ? 0.0f : static_cast<float>(rng.below(3)));
            break;
        case 7:
            set(param::strumkeys, per_note() ? 0.0f : static_cast<float>(rng.below(2)));
            break;
        case 8:
            set(param::strumhold, static_cast<float>(rng.below(2)));
            break;
        case 9:
            set(param::bypass, rng.chance(150) ? 1.0f : 0.0f);
            break;
        case 10:
            set(param::panic, rng.chance(500) ? 1.0f : 0.0f);
            break;
        case 11:
            set(param::insplit, static_cast<float>(rng.range(50, 110)));
            break;
        case 12:
            set(param::intrans, static_cast<float>(rng.range(-3, 3)));
            break;
        case 13:
            set(param::ksstart, static_cast<float>(rng.range(18, 40)));
            break;
        case 14:
            set(param::buffer, static_cast<float>(rng.range(5, 100)));
            break;
        case 15:
            set(param::regsplit, static_cast<float>(rng.range(40, 80)));
            break;
        case 16:
            set(param::maxhigh, static_cast<float>(rng.below(6)));
            set(param::maxlow, static_cast<float>(rng.below(6)));
            break;
        case 17:
            set(param::lownote, static_cast<float>(rng.range(0, 70)));
            set(param::highnote, static_cast<float>(rng.range(50, 127)));
            break;
        case 18:
            set(param::qscale, static_cast<float>(rng.below(16)));
            set(param::qroot, static_cast<float>(rng.below(12)));
            break;
        default:
            set(param::ininvert, rng.chance(200) ? 1.0f : 0.0f);
            set(param::expand, static_cast<float>(rng.below(2)));
            set(param::strumstart, static_cast<float>(rng.range(70, 100)));
            break;
        }
    }

    // A state document of another instance with other settings, links and
    // keyswitch layout; now and then one that does not parse.
    void load_state() {
        Processor other;
        for (std::size_t i = 0; i < PARAM_COUNT; ++i)
            other.params.set_normalized(i, static_cast<float>(rng.below(1001)) / 1000.0f);
        other.params.set_plain(param::bypass, rng.chance(200) ? 1.0f : 0.0f);
        if (per_note()) {
            other.params.set_plain(param::lock, 0.0f);
            other.params.set_plain(param::strum, 0.0f);
            other.params.set_plain(param::strumkeys, 0.0f);
            other.params.set_plain(param::style, static_cast<float>(rng.below(7)));
        }
        for (const Link& link : LINKS)
            if (rng.chance(500))
                other.link_midi_cc(link.cc,
                                   LINKS[static_cast<std::size_t>(rng.below(LINKS.size()))].target);
        std::array<std::int32_t, 12> styles{};
        for (std::int32_t& s : styles)
            s = rng.below(16);
        other.set_keyswitches(styles, rng.range(1, 12));
        std::string text = state::state_element(other, ui).to_xml();
        if (rng.chance(100)) text.resize(text.size() / 2);
        const bool loaded = state::load_xml_state(p, ui, text);
        if (tracing_) std::printf("  state load (%s)\n", loaded ? "applied" : "refused");
    }

    // Strumming performances re-voice what their channels hold and wait for:
    // a style, a scale, the input transpose, the strum direction.
    void revoicing_parameter() {
        switch (rng.below(4)) {
        case 0:
            set(param::style, static_cast<float>(rng.below(16)));
            break;
        case 1:
            set(param::qscale, static_cast<float>(rng.below(16)));
            set(param::qroot, static_cast<float>(rng.below(12)));
            break;
        case 2:
            set(param::intrans, static_cast<float>(rng.range(-3, 3)));
            break;
        default:
            set(param::strumdir, static_cast<float>(rng.below(4)));
            break;
        }
    }

    void between_blocks() {
        if (strumming_) {
            if (rng.chance(100)) revoicing_parameter();
            return;
        }
        const std::int32_t changes = rng.chance(300) ? rng.range(1, 3) : 0;
        for (std::int32_t i = 0; i < changes; ++i)
            random_parameter();
        if (rng.chance(15)) load_state();
        if (transport_ && rng.chance(60)) playing_ = !playing_;
        if (host_resets_ && host_rng.chance(20)) {
            p.reset();
            if (tracing_) std::printf("  host reset\n");
        }
    }

    std::uint8_t random_channel() {
        return static_cast<std::uint8_t>(rng.chance(30) ? rng.below(16)
                                                        : rng.below(channel_count_));
    }

    std::uint8_t random_key() {
        switch (rng.below(10)) {
        case 0: { // the keyswitch range
            const std::int32_t k = p.params.get_int(param::ksstart) + rng.below(13);
            return static_cast<std::uint8_t>(std::clamp(k, 0, 127));
        }
        case 1: { // around the Strum Keys
            const std::int32_t k = p.params.get_int(param::strumstart) + rng.range(-3, 14);
            return static_cast<std::uint8_t>(std::clamp(k, 0, 127));
        }
        case 2:
            return static_cast<std::uint8_t>(rng.below(128));
        default:
            return static_cast<std::uint8_t>(rng.range(36, 90));
        }
    }

    struct Timed {
        std::int32_t offset;
        MidiMessage message;
    };

    void note_on(std::vector<Timed>& events, std::int32_t offset) {
        Held h{random_channel(), random_key()};
        if (!held.empty() && rng.chance(30))
            h = held[static_cast<std::size_t>(rng.below(static_cast<std::int32_t>(held.size())))];
        held.push_back(h);
        events.push_back({offset, MidiMessage(static_cast<std::uint8_t>(0x90 + h.channel), h.key,
                                              static_cast<std::uint8_t>(rng.range(1, 127)))});
    }

    void note_off(std::vector<Timed>& events, std::int32_t offset, std::size_t which) {
        const Held h = held[which];
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(which));
        const bool as_note_on = rng.chance(200);
        events.push_back(
            {offset,
             MidiMessage(static_cast<std::uint8_t>((as_note_on ? 0x90 : 0x80) + h.channel), h.key,
                         as_note_on ? 0 : static_cast<std::uint8_t>(rng.below(128)))});
    }

    std::vector<Timed> random_events() {
        std::vector<Timed> events;
        frames_ = strumming_ ? 1024 : pick_frames();
        const std::int32_t count = strumming_        ? rng.range(0, 5)
                                   : rng.chance(200) ? 0
                                                     : rng.range(0, 20);
        // Offsets are drawn first and used in order, so a key is always
        // released after it was pressed.
        std::vector<std::int32_t> offsets;
        for (std::int32_t i = 0; i < count; ++i)
            offsets.push_back(rng.below(static_cast<std::int32_t>(std::max(frames_, 1u))));
        std::sort(offsets.begin(), offsets.end());
        for (std::int32_t offset : offsets) {
            const std::int32_t what = rng.below(100);
            // Players hold a handful of keys: the more are down, the likelier
            // the next key event is a release.
            const auto down = static_cast<std::int32_t>(held.size());
            if (strumming_) { // keys only, building up large chords
                if (held.empty() || (down < 40 && rng.below(3) != 0))
                    note_on(events, offset);
                else
                    note_off(events, offset, static_cast<std::size_t>(rng.below(down)));
                continue;
            }
            if (what < 75 && rng.below(12) >= down) {
                if (rng.chance(150)) { // a whole chord at once
                    for (std::int32_t k = rng.range(3, 10); k > 0; --k)
                        note_on(events, offset);
                } else if (rng.chance(3)) {
                    // A pile-up beyond every per-key and per-channel table:
                    // one key struck again and again, or a flood of keys.
                    const Held h{random_channel(), random_key()};
                    const bool same_key = rng.chance(500);
                    for (std::int32_t k = rng.range(5, 140); k > 0; --k) {
                        const Held one{h.channel, same_key
                                                      ? h.key
                                                      : static_cast<std::uint8_t>(rng.below(128))};
                        held.push_back(one);
                        events.push_back(
                            {offset, MidiMessage(static_cast<std::uint8_t>(0x90 + one.channel),
                                                 one.key, 100)});
                    }
                } else {
                    note_on(events, offset);
                }
            } else if (what < 75) {
                note_off(events, offset, static_cast<std::size_t>(rng.below(down)));
            } else if (what < 83) {
                const std::uint8_t c = random_channel();
                pedal[c] = rng.chance(500);
                events.push_back(
                    {offset, MidiMessage(static_cast<std::uint8_t>(0xB0 + c), 64,
                                         static_cast<std::uint8_t>(pedal[c] ? rng.range(64, 127)
                                                                            : rng.range(0, 63)))});
            } else if (what < 95) {
                const Link& link = LINKS[static_cast<std::size_t>(rng.below(LINKS.size()))];
                const std::string_view target = link.target;
                if (per_note() &&
                    (target == "locktop" || target == "lockbottom" || target == "lock" ||
                     target == "strum" || target == "strumkeys" || target == "style"))
                    continue;
                std::uint8_t value = static_cast<std::uint8_t>(rng.below(128));
                if (rng.chance(500)) value = rng.chance(500) ? 127 : 0;
                // Panic and bypass are mostly left alone, as players do.
                if ((link.cc == 35 || link.cc == 27) && rng.chance(500)) value = 0;
                events.push_back(
                    {offset, MidiMessage(static_cast<std::uint8_t>(0xB0 + random_channel()),
                                         link.cc, value)});
            } else if (what < 97) {
                events.push_back(
                    {offset, MidiMessage(static_cast<std::uint8_t>(0xB0 + random_channel()),
                                         rng.chance(500) ? 123 : 120, 0)});
            } else {
                const std::uint8_t c = random_channel();
                events.push_back(
                    {offset, rng.chance(500)
                                 ? MidiMessage(static_cast<std::uint8_t>(0xE0 + c), 0, 64)
                                 : MidiMessage(std::array<std::uint8_t, 1>{0xF8})});
            }
        }
        return events;
    }

    std::uint32_t frames_ = 512;
    std::uint32_t pick_frames() {
        static constexpr std::array<std::uint32_t, 8> SIZES{0, 1, 16, 64, 128, 256, 512, 1024};
        if (rng.chance(10)) return 8192;
        return rng.chance(200) ? static_cast<std::uint32_t>(rng.range(1, 2048))
                               : SIZES[static_cast<std::size_t>(rng.below(SIZES.size()))];
    }

    // What the processor holds, for tracing: parameters, classic entries, the
    // note buffer, each channel's voicing (s: held silently), pass-through
    // and held counts and strum queue, and the voiced output keys.
    void trace_state() const {
        std::string s = "  params:";
        for (std::size_t i = 0; i < PARAM_COUNT; ++i)
            append(s, " ", PARAM_SPECS[i].id, "=",
                   std::to_string(static_cast<double>(p.params.raw(i))));
        s += "\n  classic:";
        for (std::size_t k = 0; k < 128; ++k)
            if (!p.classic_played[k].empty())
                append(s, " ", std::to_string(k), "x", std::to_string(p.classic_played[k].depth));
        s += " buffer:";
        for (const MidiMessage& m : p.note_buffer)
            append(s, " ", std::to_string(m.data_bytes[1]));
        s += " masks:";
        for (std::size_t k = 0; k < 128; ++k)
            if (p.passthrough_masks[k] != 0)
                append(s, " ", std::to_string(k), "=", std::to_string(p.passthrough_masks[k]));
        for (std::size_t c = 0; c < 16; ++c) {
            const VoicingChannel& ch = p.channels[c];
            std::string voices, pass, keys;
            for (const Voice& v : ch.voicing)
                append(voices, " ", std::to_string(v.pitch), ch.silent[v.pitch & 0x7F] ? "s" : "");
            for (std::size_t k = 0; k < 128; ++k) {
                if (ch.passthrough_counts[k] != 0)
                    append(pass, " ", std::to_string(k), "x",
                           std::to_string(ch.passthrough_counts[k]));
                if (ch.held_counts[k] != 0)
                    append(keys, " ", std::to_string(k), "x", std::to_string(ch.held_counts[k]));
            }
            if (!voices.empty() || !pass.empty() || !keys.empty() || ch.strum_count != 0)
                append(s, "\n  ch", std::to_string(c + 1), " voicing:", voices, " pass:", pass,
                       " held:", keys, " queued:", std::to_string(ch.strum_count));
        }
        s += "\n  voiced:";
        for (std::size_t k = 0; k < 128; ++k)
            if (p.voiced_output_keys[k] != 0)
                append(s, " ", std::to_string(k), "x", std::to_string(p.voiced_output_keys[k]));
        std::printf("%s\n", s.c_str());
    }

    void run_block(const std::vector<Timed>& events) {
        input.clear();
        for (const Timed& e : events)
            input.add(e.message, e.offset);
        const std::uint8_t playing = transport_ ? (playing_ ? 1 : 0) : 2;
        if (tracing_) trace_state();
        p.process_block_into(input, frames_, playing, output);
        listener.hear(output);
        if (tracing_)
            std::printf("block %d frames %u playing %u chord %d\n  in :%s\n  out:%s\n",
                        block_number_, frames_, playing, p.chord_path_active ? 1 : 0,
                        describe(input).c_str(), describe(output).c_str());
        // Captures are dropped only when a setting moves: none may be made,
        // or outlive the block that turned the lock off, while no lock is in
        // effect.
        if (p.lock_in_effect() == 0)
            for (std::size_t c = 0; c < p.channels.size(); ++c) {
                const VoicingChannel& ch = p.channels[c];
                if (ch.lock_in_force != 0 || !ch.lock_pending || ch.locked_voicing.count != 0 ||
                    ch.locked_voicing.truncated)
                    fault("channel " + std::to_string(c + 1) +
                          " keeps a capture with no lock in effect");
            }
        for (const MidiEvent& e : output)
            if (e.offset < 0 || e.offset >= static_cast<std::int32_t>(std::max(frames_, 1u)))
                fault("output event at offset " + std::to_string(e.offset) + " of a block of " +
                      std::to_string(frames_) + " frames");
        ++block_number_;
    }

    void fault(const std::string& what) {
        if (!fault_)
            fault_ = "seed " + std::to_string(seed_) + ", block " + std::to_string(block_number_) +
                     ": " + what;
    }

    bool drained() const {
        for (const VoicingChannel& ch : p.channels)
            if (ch.strum_count != 0 || ch.render_due >= 0 || ch.release_due >= 0) return false;
        return p.note_buffer.empty() && !p.buffer_open;
    }

    // Every key and pedal up, then locks, strum hold and Strum Keys off, then
    // empty blocks until nothing waits.
    std::optional<std::string> finish() {
        if (tracing_) std::printf("-- release everything\n");
        auto switches_off = [&]() {
            set(param::lock, 0.0f);
            set(param::strumhold, 0.0f);
            set(param::strumkeys, 0.0f);
            set(param::panic, 0.0f);
        };
        // The switches go off before or after the keys are released.
        const bool switches_first = rng.chance(300);
        if (switches_first) switches_off();
        // The keys come up over a few blocks, the pedals last.
        while (!held.empty()) {
            std::vector<Timed> events;
            frames_ = 512;
            std::vector<std::int32_t> offsets;
            for (std::int32_t n = rng.range(1, 12); n > 0; --n)
                offsets.push_back(rng.below(512));
            std::sort(offsets.begin(), offsets.end());
            for (std::int32_t offset : offsets)
                if (!held.empty())
                    note_off(events, offset,
                             static_cast<std::size_t>(
                                 rng.below(static_cast<std::int32_t>(held.size()))));
            run_block(events);
        }
        std::vector<Timed> pedals;
        for (std::uint8_t c = 0; c < 16; ++c)
            pedals.push_back({511, MidiMessage(static_cast<std::uint8_t>(0xB0 + c), 64, 0)});
        frames_ = 512;
        run_block(pedals);
        if (!switches_first) switches_off();
        std::int32_t waited = 0;
        do {
            frames_ = 512;
            run_block({});
        } while (!drained() && ++waited < 400);
        if (fault_) return fault_;
        if (!drained()) fault("deferred output still waiting after 400 empty blocks");

        const std::string sounding = listener.sounding();
        if (!sounding.empty()) fault("notes left sounding:" + sounding);
        std::string counts;
        for (std::size_t k = 0; k < 128; ++k) {
            if (p.output_note_counts[k] != 0)
                counts += " output_note_counts[" + std::to_string(k) +
                          "]=" + std::to_string(p.output_note_counts[k]);
            if (p.voiced_output_keys[k] != 0)
                counts += " voiced_output_keys[" + std::to_string(k) +
                          "]=" + std::to_string(p.voiced_output_keys[k]);
            if (p.held_input_keys[k] != 0)
                counts += " held_input_keys[" + std::to_string(k) +
                          "]=" + std::to_string(p.held_input_keys[k]);
        }
        if (!counts.empty()) fault("counts left:" + counts);
        if (p.any_note_sounding()) fault("the processor still believes a note sounds");
        return fault_;
    }
};

// Seeds that once failed, each kept after its fault was mended (they replay
// the same performance only while the generator above stays as it is):
// 1772 2035 3168 10061 16407, keys released while a learned controller had
// bypass on for a moment, their classic voices left sounding; 4241 4242 4503,
// a Stream-mode release taken for a keyswitch after a learned controller moved
// the keyswitch range over its key, the note played by the second pass left
// sounding; 44 56 709, notes sounding when the host reset the instance, never
// ended.
constexpr std::array<std::uint64_t, 11> REGRESSION_SEEDS{1772, 2035, 3168, 10061, 16407, 4241,
                                                         4242, 4503, 44,   56,    709};

// TONWICK_PROPERTY_SEEDS=<count> and TONWICK_PROPERTY_FIRST=<seed> widen the
// sweep for a longer search.
std::uint64_t from_environment(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

void check(std::uint64_t seed, Style style = Style::roaming) {
    if (std::optional<std::string> fault = Performance(seed, style).play())
        ADD_FAILURE() << (style == Style::strumming ? "strumming, " : "") << *fault << "\n(keep the seed in REGRESSION_SEEDS once mended)";
}

TEST(PropertyTest, RegressionSeedsLeaveNothingSounding) {
    for (std::uint64_t seed : REGRESSION_SEEDS)
        check(seed);
}

TEST(PropertyTest, RandomPerformancesLeaveNothingSounding) {
    const std::uint64_t first = from_environment("TONWICK_PROPERTY_FIRST", 1);
    const std::uint64_t count = from_environment("TONWICK_PROPERTY_SEEDS", 2000);
    for (std::uint64_t seed = first; seed < first + count; ++seed)
        check(seed);
}

TEST(PropertyTest, StrummedChordsOnSeveralChannelsLeaveNothingSounding) {
    const std::uint64_t first = from_environment("TONWICK_PROPERTY_FIRST", 1);
    const std::uint64_t count = from_environment("TONWICK_PROPERTY_STRUM_SEEDS", 1000);
    for (std::uint64_t seed = first; seed < first + count; ++seed)
        check(seed, Style::strumming);
}

// ---- Faults the random performances found, one case each -------------------

using namespace fixture;

class MendedFaults : public ProcessorTest {
  protected:
    static bool has_note_off(const std::vector<Ev>& events, std::uint8_t pitch) {
        for (const Ev& e : events)
            if ((e.status & 0xF0) == 0x80 && e.d1 == pitch) return true;
        return false;
    }
    static std::vector<Ev> notes_of(const std::vector<Ev>& events) {
        std::vector<Ev> notes;
        for (const Ev& e : events)
            if ((e.status & 0xE0) == 0x80) notes.push_back(e);
        return notes;
    }
};

// A learned controller switches bypass on for a moment while the classic path
// plays: the key released meanwhile passes its note-off through unvoiced, so
// its voices must be silenced by the next block even though bypass is off
// again by then, whether the controller itself or the host switched it back.
TEST_F(MendedFaults, KeysReleasedUnderAMomentaryLearnedBypassAreSilenced) {
    for (const bool host_switches_back : {false, true}) {
        SCOPED_TRACE(host_switches_back ? "host switches back" : "controller switches back");
        p = Processor{};
        p.prepare_to_play(44100.0);
        p.link_midi_cc(27, "bypass");
        set("mode", 1);
        EXPECT_EQ(notes_of(block({on(0, 60)})), (std::vector<Ev>{on(0, 48), on(0, 60), on(0, 72)}));
        if (host_switches_back) {
            block({cc(10, 27, 127), off(20, 60)});
            set("bypass", 0);
        } else {
            block({cc(10, 27, 127), off(20, 60), cc(30, 27, 0)});
        }
        const std::vector<Ev> next = block({});
        for (std::uint8_t pitch : {48, 72})
            EXPECT_TRUE(has_note_off(next, pitch)) << int(pitch);
        EXPECT_FALSE(p.any_note_sounding());
    }
}

// Stream mode plays a block's note-ons in a second pass. A learned controller
// that moves the keyswitch range over a key between its note-on and its
// note-off in the same block must not turn the release into a keyswitch: the
// note the second pass plays is released right after it.
TEST_F(MendedFaults, AStreamReleaseStaysAReleaseWhenTheKeyswitchRangeMovesOverIt) {
    p.link_midi_cc(31, "ksstart");
    set("mode", 1);
    // 60 / 127 of the range 0..116 puts the keyswitch range at 55..66.
    EXPECT_EQ(
        notes_of(block({on(0, 60), cc(10, 31, 60), off(20, 60)})),
        (std::vector<Ev>{on(0, 48), on(0, 60), on(0, 72), off(20, 48), off(20, 60), off(20, 72)}));
    EXPECT_EQ(p.params.get_int(param::ksstart), 55);
    EXPECT_FALSE(p.any_note_sounding());
}

// Buffered mode, one key held on two channels: the second press still waits in
// the buffer when it is released. Its release takes that press (the chord is
// played first), not the first channel's press, whose voices keep sounding
// until its own key comes up.
TEST_F(MendedFaults, ABufferedReleaseTakesThePressThatWaitsNotAnEarlierOne) {
    block({on(0, 60, 100, 1)});
    block({});
    EXPECT_EQ(notes_of(block({})), (std::vector<Ev>{on(0, 48), on(0, 60), on(0, 72)}));
    const auto counts = p.output_note_counts;

    EXPECT_EQ(notes_of(block({on(0, 60, 100, 2), off(100, 60, 0, 2)})), std::vector<Ev>{});
    EXPECT_EQ(p.output_note_counts, counts);
    EXPECT_TRUE(p.note_buffer.empty());

    EXPECT_EQ(notes_of(block({off(0, 60, 0, 1)})),
              (std::vector<Ev>{off(0, 48), off(0, 60), off(0, 72)}));
    EXPECT_FALSE(p.any_note_sounding());
}

// A host reset while notes sound: they went out already, and only the next
// block can end them, which it does with the all-notes-off burst; a reset
// while nothing sounds sends nothing.
TEST_F(MendedFaults, AHostResetWhileNotesSoundSilencesThemInTheNextBlock) {
    set("mode", 1);
    EXPECT_EQ(notes_of(block({on(0, 60)})), (std::vector<Ev>{on(0, 48), on(0, 60), on(0, 72)}));
    p.reset();
    const std::vector<Ev> next = block({});
    for (std::uint8_t pitch : {48, 60, 72})
        EXPECT_TRUE(has_note_off(next, pitch)) << int(pitch);
    EXPECT_FALSE(p.any_note_sounding());

    p.reset();
    EXPECT_EQ(block({}), std::vector<Ev>{});
    // The key's later release finds nothing to end but itself.
    EXPECT_EQ(notes_of(block({off(0, 60)})), std::vector<Ev>{off(0, 60)});
}

} // namespace
