// The engine's output, recorded: thousands of seeded random sessions played
// through the plug-in's CLAP tables (both voicing paths, every style and
// setting, locks, strums, Strum Keys, keyswitches, learned controllers,
// pedals, the host's bypass, transport stops, resets, re-activation and
// state loads) and every block's output hashed: each MIDI and parameter
// event the plug-in sent, and the three key sets the editor shows. The
// digests of each hundred sessions are kept in recorded_output.txt beside
// this file, and every run must give them again, bit for bit: work on the
// engine's speed must not change what it plays.
//
// A change that means to change the output records anew:
//   TONWICK_RECORD_OUTPUT=1 build/tests/plugin/recorded_output_test
// and says so in its commit. The sessions themselves must then stay as they
// are: any change to the generator below changes every digest.
//
// To compare two builds over more sessions than are recorded, each prints
// the digests of further chunks, and the two lists must match:
//   TONWICK_OUTPUT_DIGESTS=<first chunk>:<chunks> recorded_output_test --gtest_filter='*Further*'
// (the test program is in build/tests/plugin).
// Under AddressSanitizer only the first chunks run.

#include "clap_host.h"
#include "params.h"
#include "plugin.h"
#include "random_stream.h"
#include "scratch_home_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using host::Block;
using host::EventSlot;
using host::InputEvents;
using host::OutputEvents;

namespace {

using support::Rng;

// Seeds run on across chunks, so this number decides which sessions share a digest; another value
// would match none of the recorded lines.
constexpr std::size_t CHUNK = 100; // sessions per digest
constexpr std::size_t CHUNKS = 60; // digests recorded
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer run still needs the whole recording: the test checks the file against CHUNKS and
// then plays only this many.
constexpr std::size_t CHUNKS_RUN = 3;
#else
constexpr std::size_t CHUNKS_RUN = CHUNKS;
#endif

// The function-local static is built on the first call and then shared by every session's plug-in
// instance.
const host::Library& library() {
    static const host::Library linked(clap_entry);
    return linked;
}

// FNV-1a over 64 bits: the same digest on every machine.
class Digest {
  public:
    // Each byte is mixed in before the multiplication, so the digest depends on the order of the
    // bytes as well as their values. With n = 0 it stays as it was.
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h_ ^= p[i];
            h_ *= 0x100000001B3ull;
        }
    }
    // Hashes the object's own bytes, so the width of T is part of the digest. Pass plain scalars:
    // padding inside a struct would bring in bytes that carry no meaning.
    template <typename T> void value(const T& v) { bytes(&v, sizeof v); }
    std::uint64_t result() const { return h_; }

  private:
    std::uint64_t h_ = 0xCBF29CE484222325ull;
};

// A key pressed and not yet released; its note-off must go out on the same channel.
struct Held {
    std::uint8_t channel;
    std::uint8_t key;
};

// Controllers linked for MIDI learn in some sessions.
constexpr std::array<const char*, 12> LEARNED{"locktop", "lockbottom", "style",    "mode",
                                              "strum",   "strumkeys",  "bypass",   "intrans",
                                              "lock",    "ksstart",    "regsplit", "expand"};

// Plays one session from one seed. Every choice comes from the single generator, so the order of
// the draws is part of the recording: one draw added, removed or moved shifts all that follow.
class Session {
  public:
    // The digest is borrowed and must outlive the session, which only adds to it.
    Session(std::uint64_t seed, Digest& digest) : rng_(seed), digest_(digest) {}

    void play() {
        static constexpr std::array<double, 4> RATES{22050.0, 44100.0, 48000.0, 96000.0};
        rate_ = RATES[static_cast<std::size_t>(rng_.below(4))];
        // The ids must be in place before any parameter is sent, since param() looks them up by
        // row.
        for (std::size_t i = 0; i < PARAM_COUNT; ++i)
            ids_[i] = host_id(PARAM_SPECS[i].id);
        channels_ = rng_.chance(200) ? 16 : rng_.range(1, 3);
        transport_ = rng_.chance(300);
        if (rng_.chance(300)) link_controllers();
        activate();

        // The settings travel in the same input as the first random block, ahead of its events, so
        // the first notes already meet them.
        InputEvents first;
        initial_settings(first);
        const int blocks = rng_.range(40, 120);
        for (int b = 0; b < blocks; ++b) {
            host_actions();
            InputEvents in = b == 0 ? std::move(first) : InputEvents{};
            random_block(in);
            run(in);
        }
        finish();
    }

  private:
    host::Host host_;
    // Built from host_, so it must stay declared after it.
    host::Plugin plugin_{library(), host_};
    // 2048 is the largest size random_block draws and the maximum that activate() announces; the
    // three must agree.
    Block block_{2048};
    OutputEvents out_{20000};
    Rng rng_;
    Digest& digest_;
    std::array<clap_id, PARAM_COUNT> ids_{};
    // The same channel and key may stand here more than once; each release takes out one entry.
    std::vector<Held> held_;
    // Empty until the first save, and nothing is loaded before that.
    std::optional<std::vector<std::uint8_t>> saved_;
    double rate_ = 48000.0;
    int channels_ = 1;
    bool transport_ = false;
    bool playing_ = false;
    // Length of the next block; set it before run().
    std::uint32_t frames_ = 256;

    // Serves the start and every re-activation. A refusal is recorded as a test failure, but the
    // session plays on.
    void activate() {
        if (!plugin_.activate(rate_, 1, 2048) || !plugin_.start_processing())
            ADD_FAILURE() << "activation refused";
    }

    void param(InputEvents& in, std::size_t row, double value) { in.param(0, ids_[row], value); }

    // A value as the host sends it: choices and switches plain, the rest
    // normalised.
    void plain(InputEvents& in, std::size_t row, double value) {
        // Style 7 is a choice and goes out as 7; a row of another kind goes through its spec's
        // conversion to 0..1 first.
        const ParamSpec& spec = PARAM_SPECS[row];
        if (spec.kind.tag == ParamKind::Tag::Choice || spec.kind.tag == ParamKind::Tag::Bool)
            param(in, row, value);
        else
            param(in, row, ParamSpec::convert_to_0to1(spec, static_cast<float>(value)));
    }

    // Controller 20 + i gets LEARNED[i], so ksstart, at index 9, sits on controller 29.
    // random_block sends the same numbers, 20 to 31, whether or not they were linked here.
    void link_controllers() {
        Instance* instance = instance_of(plugin_.plugin);
        auto engine = instance->shared->lock();
        for (std::size_t i = 0; i < LEARNED.size(); ++i)
            if (rng_.chance(400)) engine->processor.link_midi_cc(20 + i, LEARNED[i]);
    }

    // Half the sessions keep to the classic path's settings; the others
    // take any.
    void initial_settings(InputEvents& in) {
        const bool classic = rng_.chance(400);
        for (std::size_t row = 0; row < PARAM_COUNT; ++row) {
            // These two rows are passed over before any draw; random_block may still set them
            // later.
            if (row == param::bypass || row == param::panic) continue;
            if (rng_.chance(500)) continue; // the default
            // A draw for a choice can fall between two indices: with five choices, 300 gives 0.3 *
            // 4 = 1.2.
            param(in, row, rng_.below(1001) / 1000.0 * choice_scale(row));
        }
        // Sent after the free draws, so these values follow any the loop chose for the same rows.
        if (classic) {
            static constexpr std::array<int, 9> PER_NOTE{0, 1, 2, 3, 4, 5, 6, 9, 10};
            plain(in, param::style, PER_NOTE[static_cast<std::size_t>(rng_.below(9))]);
            plain(in, param::lock, 0);
            plain(in, param::strum, 0);
            plain(in, param::strumkeys, 0);
        }
        // Both kinds of session get these, which keeps the two zones near the keys that key() aims
        // at for keyswitches and strum keys.
        plain(in, param::ksstart, rng_.range(18, 30));
        plain(in, param::strumstart, rng_.range(84, 100));
    }

    // Choices cross as plain indices: a normalised draw becomes one.
    static double choice_scale(std::size_t row) {
        const ParamSpec& spec = PARAM_SPECS[row];
        if (spec.kind.tag == ParamKind::Tag::Choice)
            return static_cast<double>(spec.kind.count - 1);
        return 1.0;
    }

    // Runs between blocks. A reset, re-activation or load leaves held_ alone, so the note-offs of
    // keys pressed before it still arrive afterwards.
    void host_actions() {
        if (rng_.chance(10)) {
            plugin_.deactivate();
            activate();
        }
        if (rng_.chance(10)) plugin_.plugin->reset(plugin_.plugin);
        if (rng_.chance(15)) saved_ = plugin_.save();
        // The load draw is made only once a state exists, and a state saved just above may be
        // loaded straight back.
        if (saved_ && rng_.chance(15)) plugin_.load(*saved_);
        if (transport_ && rng_.chance(50)) playing_ = !playing_;
    }

    std::uint8_t channel() { return static_cast<std::uint8_t>(rng_.below(channels_)); }

    // Nine draws in twelve land in the playing range; the others aim at the keyswitches, the strum
    // keys or any key at all.
    std::uint8_t key() {
        switch (rng_.below(12)) {
        case 0:
            return static_cast<std::uint8_t>(rng_.range(18, 41)); // keyswitches
        case 1:
            return static_cast<std::uint8_t>(rng_.range(82, 115)); // strum keys
        case 2:
            return static_cast<std::uint8_t>(rng_.below(128));
        default:
            return static_cast<std::uint8_t>(rng_.range(36, 90));
        }
    }

    void press(InputEvents& in, std::uint32_t t) {
        // Braces evaluate their parts from left to right, so the channel is always drawn before
        // the key.
        const Held h{channel(), key()};
        held_.push_back(h);
        // Starts at 1 because a MIDI note-on with velocity 0 means note-off.
        const auto velocity = static_cast<std::uint8_t>(rng_.range(1, 127));
        if (rng_.chance(300))
            in.note_on(t, h.channel, h.key, velocity / 127.0);
        else
            in.midi(t, static_cast<std::uint8_t>(0x90 + h.channel), h.key, velocity);
    }

    void release(InputEvents& in, std::uint32_t t) {
        // held_ must not be empty; both callers see to that. Any entry may go, so keys are not
        // released in the order they were pressed.
        const std::size_t i = static_cast<std::size_t>(rng_.below(static_cast<int>(held_.size())));
        const Held h = held_[i];
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
        // Some releases take MIDI's other form, a note-on with velocity 0.
        if (rng_.chance(100))
            in.midi(t, static_cast<std::uint8_t>(0x90 + h.channel), h.key, 0);
        else
            in.midi(t, static_cast<std::uint8_t>(0x80 + h.channel), h.key,
                    static_cast<std::uint8_t>(rng_.below(128)));
    }

    void random_block(InputEvents& in) {
        static constexpr std::array<std::uint32_t, 8> SIZES{1, 64, 128, 256, 333, 512, 1024, 2048};
        frames_ = SIZES[static_cast<std::size_t>(rng_.below(8))];
        if (rng_.chance(40)) in.param(0, BYPASS_ID, rng_.chance(300) ? 1.0 : 0.0);
        if (rng_.chance(120)) {
            const auto row = static_cast<std::size_t>(rng_.below(static_cast<int>(PARAM_COUNT)));
            double value = rng_.below(1001) / 1000.0;
            // The draw above is made for these rows too, then replaced by plain on or off.
            if (row == param::bypass || row == param::panic) value = rng_.chance(200) ? 1 : 0;
            param(in, row, value * choice_scale(row));
        }
        std::vector<std::uint32_t> times;
        for (int n = rng_.range(0, 16); n > 0; --n)
            times.push_back(static_cast<std::uint32_t>(rng_.below(static_cast<int>(frames_))));
        // A host delivers a block's events in time order. The parameter events already added are
        // at 0, so they stay in front; equal times are allowed.
        std::sort(times.begin(), times.end());
        for (const std::uint32_t t : times) {
            const int what = rng_.below(100);
            if (what < 75) {
                // Keeps the number of held keys in bounds. The draw is 0 to 13: with none held it
                // is always a press, with 7 held an even chance, from 14 on always a release, so
                // release() never meets an empty list.
                if (rng_.below(14) >= static_cast<int>(held_.size())) {
                    // Now and then several keys go down at the same instant, as a chord.
                    for (int k = rng_.chance(100) ? rng_.range(3, 10) : 1; k > 0; --k)
                        press(in, t);
                } else {
                    release(in, t);
                }
            } else if (what < 83) {
                in.midi(t, static_cast<std::uint8_t>(0xB0 + channel()), 64,
                        static_cast<std::uint8_t>(rng_.below(128)));
            } else if (what < 93) {
                in.midi(
                    t, static_cast<std::uint8_t>(0xB0 + channel()),
                    static_cast<std::uint8_t>(20 + rng_.below(static_cast<int>(LEARNED.size()))),
                    static_cast<std::uint8_t>(rng_.below(128)));
            } else if (what < 95) {
                // All notes off or all sound off. held_ keeps its entries, so the note-offs of
                // those keys still follow.
                in.midi(t, static_cast<std::uint8_t>(0xB0 + channel()),
                        rng_.chance(500) ? 123 : 120, 0);
            } else if (what < 97) {
                in.midi(t, static_cast<std::uint8_t>(0x80 + channel()), key(), 0); // a stray
            } else {
                // Pitch bend at its centre: 64 * 128 + 0 = 8192.
                in.midi(t, static_cast<std::uint8_t>(0xE0 + channel()), 0, 64);
            }
        }
    }

    void run(const InputEvents& in) {
        if (transport_)
            block_.playing(playing_);
        else
            block_.has_transport = false;
        out_.clear();
        plugin_.process(block_, frames_, in, out_);
        // The length and the event count go in first, so that events moving from one block to the
        // next change the digest even when their bytes are the same.
        digest_.value(frames_);
        digest_.value(out_.size());
        // Fields are hashed one by one according to the type, never the whole slot, whose unused
        // bytes would make the digest vary. Other types count by type and time alone.
        for (const EventSlot& e : out_) {
            digest_.value(e.header.type);
            digest_.value(e.header.time);
            if (e.header.type == CLAP_EVENT_MIDI) {
                digest_.bytes(e.midi.data, 3);
            } else if (e.header.type == CLAP_EVENT_PARAM_VALUE) {
                digest_.value(e.param.param_id);
                digest_.value(e.param.value);
            } else if (e.header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN ||
                       e.header.type == CLAP_EVENT_PARAM_GESTURE_END) {
                digest_.value(e.gesture.param_id);
            }
        }
        // What the editor shows of the keys.
        Instance* instance = instance_of(plugin_.plugin);
        auto engine = instance->shared->lock();
        const Processor& p = engine->processor;
        // to_ullong throws when a bit above 63 is set, so each set is taken as two masked words:
        // key 70 is bit 6 of the second.
        for (const std::bitset<128>& set :
             {p.held_input_set(), p.voiced_output_set(), p.sounding_output_set()})
            for (std::size_t w = 0; w < 128; w += 64)
                digest_.value(((set >> w) & std::bitset<128>(~0ull)).to_ullong());
    }

    // Ends the session with nothing held: the remaining keys are released over as many blocks as
    // it takes, then bypass and the pedals are lifted, then empty blocks follow.
    void finish() {
        while (!held_.empty()) {
            InputEvents in;
            frames_ = 512;
            for (int n = rng_.range(1, 6); n > 0 && !held_.empty(); --n)
                release(in, static_cast<std::uint32_t>(n));
            run(in);
        }
        InputEvents up;
        up.param(0, BYPASS_ID, 0.0);
        // All 16 channels, whatever number this session played on.
        for (std::uint8_t c = 0; c < 16; ++c)
            up.midi(0, static_cast<std::uint8_t>(0xB0 + c), 64, 0);
        frames_ = 512;
        run(up);
        frames_ = 1024;
        // 40 blocks of 1024 frames are about 0.43 s at 96 kHz and 1.86 s at 22.05 kHz, in which
        // notes still waiting can come out and be hashed.
        for (int i = 0; i < 40; ++i)
            run(InputEvents{});
    }
};

std::string hex(std::uint64_t v) {
    // Sixteen digits, padded with zeros, and the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

// Chunk 0 plays seeds 1 to 100, chunk 2 seeds 201 to 300. One digest runs through them all, so a
// mismatch names the hundred but not the session.
std::string chunk_digest(std::size_t chunk) {
    Digest digest;
    for (std::size_t s = 0; s < CHUNK; ++s)
        Session(chunk * CHUNK + s + 1, digest).play();
    return hex(digest.result());
}

// A file that cannot be opened gives an empty list, which the caller's count check reports.
std::vector<std::string> recorded() {
    std::ifstream file(TONWICK_RECORDED_OUTPUT);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

TEST(RecordedOutput, EverySessionPlaysAsRecorded) {
    const char* record = std::getenv("TONWICK_RECORD_OUTPUT");
    // Unset, empty or starting with 0 means compare; anything else overwrites the recording.
    if (record != nullptr && *record != '\0' && *record != '0') {
        std::ofstream file(TONWICK_RECORDED_OUTPUT, std::ios::trunc);
        file << "# Digests of the engine's output, " << CHUNK
             << " sessions each (tests/plugin/recorded_output_test.cpp).\n";
        // Records every chunk, also in a build that compares only the first few.
        for (std::size_t c = 0; c < CHUNKS; ++c)
            file << "sessions " << c * CHUNK + 1 << "-" << (c + 1) * CHUNK << " " << chunk_digest(c)
                 << "\n";
        ASSERT_TRUE(file.good());
        return;
    }
    const std::vector<std::string> lines = recorded();
    // Must stop the test here, since the loop below indexes lines without a check.
    ASSERT_EQ(lines.size(), CHUNKS) << "no recording at " << TONWICK_RECORDED_OUTPUT;
    for (std::size_t c = 0; c < CHUNKS_RUN; ++c) {
        // The digest is what follows the last space; a line without one is taken whole.
        const std::string digest = lines[c].substr(lines[c].rfind(' ') + 1);
        // Goes on after a mismatch, so one run lists every chunk that differs.
        EXPECT_EQ(chunk_digest(c), digest)
            << "sessions " << c * CHUNK + 1 << "-" << (c + 1) * CHUNK << " play otherwise";
    }
}

TEST(RecordedOutput, FurtherSessionsPrintTheirDigests) {
    const char* range = std::getenv("TONWICK_OUTPUT_DIGESTS");
    if (range == nullptr || *range == '\0') GTEST_SKIP() << "TONWICK_OUTPUT_DIGESTS is not set";
    char* end = nullptr;
    const std::size_t first = std::strtoull(range, &end, 10);
    // "60:20" prints chunks 60 to 79, sessions 6001 to 8000; without a colon only the one chunk is
    // played. Nothing is compared here.
    const std::size_t chunks = *end == ':' ? std::strtoull(end + 1, nullptr, 10) : 1;
    for (std::size_t c = first; c < first + chunks; ++c)
        std::printf("sessions %zu-%zu %s\n", c * CHUNK + 1, (c + 1) * CHUNK,
                    chunk_digest(c).c_str());
}

} // namespace
