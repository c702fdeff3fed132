#include "capture.h"
#include "counting_allocator.h"
#include "scratch_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// A small Standard MIDI File reader, written from the file format itself and
// sharing nothing with the exporter. It rejects what a strict host would.

struct SmfEvent {
    std::uint32_t tick = 0; // absolute
    Bytes bytes;            // status and data; meta as FF type data; SysEx as F0 data
    friend bool operator==(const SmfEvent&, const SmfEvent&) = default;
};

struct Smf {
    int format = -1;
    int track_count = 0;
    int division = 0;
    std::vector<std::vector<SmfEvent>> tracks;
};

class Reader {
  public:
    explicit Reader(const Bytes& b) : b_(b) {}
    bool failed = false;
    std::string why;

    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= b_.size(); }
    std::uint8_t byte() {
        if (pos_ >= b_.size()) return fail("unexpected end"), 0;
        return b_[pos_++];
    }
    std::uint8_t peek() const { return pos_ < b_.size() ? b_[pos_] : 0; }
    std::uint32_t be(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | byte();
        return v;
    }
    std::string tag() {
        std::string s;
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>(byte());
        return s;
    }
    std::uint32_t varlen() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t c = byte();
            v = (v << 7) | (c & 0x7F);
            if (!(c & 0x80)) return v;
        }
        fail("variable-length quantity longer than four bytes");
        return 0;
    }
    void fail(const std::string& w) {
        if (!failed) why = w + " at byte " + std::to_string(pos_);
        failed = true;
    }

  private:
    const Bytes& b_;
    std::size_t pos_ = 0;
};

int data_bytes_for(std::uint8_t status) {
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 1;
    default:
        return 2;
    }
}

std::optional<Smf> read_smf(const Bytes& file, std::string& why) {
    Reader r(file);
    Smf smf;
    if (r.tag() != "MThd" || r.be(4) != 6) return why = "bad header chunk", std::nullopt;
    smf.format = static_cast<int>(r.be(2));
    smf.track_count = static_cast<int>(r.be(2));
    smf.division = static_cast<int>(r.be(2));
    for (int t = 0; t < smf.track_count; ++t) {
        if (r.tag() != "MTrk") return why = "missing MTrk", std::nullopt;
        const std::size_t length = r.be(4);
        const std::size_t end = r.pos() + length;
        std::vector<SmfEvent> events;
        std::uint32_t now = 0;
        int running = -1;
        bool ended = false;
        while (!r.failed && r.pos() < end) {
            if (ended) r.fail("event after end of track");
            now += r.varlen();
            SmfEvent ev{now, {}};
            std::uint8_t first = r.peek();
            if (first == 0xFF) {
                r.byte();
                std::uint8_t type = r.byte();
                std::uint32_t n = r.varlen();
                ev.bytes = {0xFF, type};
                for (std::uint32_t i = 0; i < n; ++i)
                    ev.bytes.push_back(r.byte());
                if (type == 0x2F) ended = true;
                running = -1;
            } else if (first == 0xF0 || first == 0xF7) {
                r.byte();
                std::uint32_t n = r.varlen();
                ev.bytes = {first};
                for (std::uint32_t i = 0; i < n; ++i)
                    ev.bytes.push_back(r.byte());
                running = -1;
            } else if (first >= 0xF1) {
                r.fail("system message in a track");
            } else {
                std::uint8_t status;
                if (first & 0x80) {
                    status = r.byte();
                    running = status;
                } else if (running < 0) {
                    r.fail("running status without a status");
                    break;
                } else {
                    status = static_cast<std::uint8_t>(running);
                }
                ev.bytes = {status};
                for (int i = 0; i < data_bytes_for(status); ++i) {
                    std::uint8_t d = r.byte();
                    if (d & 0x80) r.fail("status byte where data was expected");
                    ev.bytes.push_back(d);
                }
            }
            events.push_back(ev);
        }
        if (r.failed) return why = r.why, std::nullopt;
        if (r.pos() != end) return why = "track length mismatch", std::nullopt;
        if (!ended) return why = "track without end", std::nullopt;
        smf.tracks.push_back(std::move(events));
    }
    if (!r.at_end()) return why = "bytes after the last track", std::nullopt;
    return smf;
}

Smf parse(const Bytes& file) {
    std::string why;
    auto smf = read_smf(file, why);
    EXPECT_TRUE(smf.has_value()) << why;
    return smf.value_or(Smf{});
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------

constexpr double RATE = 48000.0;
const TransportInfo AT_120{120.0, TimeSignature{4, 4}};

MidiMessage on(int channel, int key, int velocity) {
    return MidiMessage::note_on(channel, static_cast<std::uint8_t>(key),
                                static_cast<std::uint8_t>(velocity));
}
MidiMessage off(int channel, int key) {
    return MidiMessage::note_off(channel, static_cast<std::uint8_t>(key), 0);
}
MidiMessage raw(std::initializer_list<std::uint8_t> bytes) {
    Bytes v(bytes);
    return MidiMessage(std::span<const std::uint8_t>(v));
}

MidiBuffer block(std::initializer_list<std::pair<int, MidiMessage>> events) {
    MidiBuffer b = MidiBuffer::with_capacity(64);
    for (const auto& [offset, message] : events)
        b.add(message, offset);
    return b;
}

// What the capture's callers do once the engine lock is released: delete
// the file of the take they dropped.
void start(MidiCapture& c) {
    capture::remove_export(c.start());
}
void reset(MidiCapture& c) {
    capture::remove_export(c.reset());
}
bool stop(MidiCapture& c) {
    std::optional<std::string> left_file;
    const bool take_remains = c.stop(left_file);
    capture::remove_export(left_file);
    return take_remains;
}

// A capture with one note at beat 0 held to the end of its only block.
MidiCapture one_note_take(std::int32_t frames) {
    MidiCapture c;
    start(c);
    c.capture(block({{0, on(1, 60, 100)}}), 0, frames, AT_120, RATE);
    return c;
}

Bytes track_chunk(const Bytes& file, int index) {
    std::size_t pos = 14;
    for (int t = 0;; ++t) {
        std::size_t n = (std::size_t{file[pos + 4]} << 24) | (file[pos + 5] << 16) |
                        (file[pos + 6] << 8) | file[pos + 7];
        if (t == index) return Bytes(file.begin() + pos + 8, file.begin() + pos + 8 + n);
        pos += 8 + n;
    }
}

// ===========================================================================
// Recording

TEST(CaptureRecording, TakeStartsAtFirstSoundingNoteOn) {
    MidiCapture c;
    start(c);
    EXPECT_EQ(c.state, MidiCapture::ARMED);

    // A note-on of velocity 0 is a release and does not start the take.
    c.capture(block({{5, on(1, 60, 0)}}), 0, 1000, AT_120, RATE);
    EXPECT_EQ(c.state, MidiCapture::ARMED);
    EXPECT_TRUE(c.events.empty());

    // Blocks of 512 from sample 1000; the take starts at offset 64 and what
    // comes before it in the same block is not part of it.
    c.capture(block({{10, raw({0xB0, 1, 20})}, {20, off(1, 50)}, {64, on(1, 60, 100)}}), 1000, 512,
              AT_120, RATE);
    EXPECT_EQ(c.state, MidiCapture::RECORDING);
    EXPECT_EQ(c.start_sample, 1064);
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0].message, on(1, 60, 100));
    EXPECT_EQ(c.events[0].beat, 0.0);

    // 24000 samples after the note-on (half a second at 120) is beat 1.
    std::int64_t block_start = 1512;
    for (; block_start + 512 <= 25064; block_start += 512)
        c.capture(block({}), block_start, 512, AT_120, RATE);
    ASSERT_EQ(block_start, 25064);
    c.capture(block({{0, off(1, 60)}}), block_start, 512, AT_120, RATE);
    ASSERT_EQ(c.events.size(), 2u);
    EXPECT_NEAR(c.events[1].beat, 1.0, 1e-12);
    EXPECT_EQ(c.length_samples, 25064 + 512 - 1064);
    EXPECT_NEAR(c.end_beat, 24512.0 / 24000.0, 1e-12);
    ASSERT_EQ(c.tempo_changes.size(), 1u);
    EXPECT_EQ(c.tempo_changes[0].beat, 0.0);
    EXPECT_EQ(c.tempo_changes[0].bpm, 120.0);
}

TEST(CaptureRecording, StopByState) {
    MidiCapture idle;
    EXPECT_FALSE(stop(idle));
    EXPECT_EQ(idle.state, MidiCapture::IDLE);

    MidiCapture armed;
    start(armed);
    armed.capture(block({{0, raw({0xB0, 7, 100})}}), 0, 256, AT_120, RATE);
    EXPECT_FALSE(stop(armed));
    EXPECT_EQ(armed.state, MidiCapture::IDLE);
    EXPECT_TRUE(armed.events.empty());
    EXPECT_EQ(armed.start_sample, -1);

    MidiCapture recording = one_note_take(480);
    EXPECT_TRUE(stop(recording));
    EXPECT_EQ(recording.state, MidiCapture::STOPPED);
    EXPECT_TRUE(stop(recording));
    EXPECT_EQ(recording.events.size(), 1u);

    // Once stopped, further output is ignored and the take stays as it was.
    recording.capture(block({{0, on(1, 62, 90)}}), 480, 480, AT_120, RATE);
    EXPECT_EQ(recording.events.size(), 1u);
    EXPECT_EQ(recording.length_samples, 480);

    reset(recording);
    EXPECT_EQ(recording.state, MidiCapture::IDLE);
    EXPECT_TRUE(recording.events.empty());
    recording.capture(block({{0, on(1, 62, 90)}}), 960, 480, AT_120, RATE);
    EXPECT_TRUE(recording.events.empty());
}

TEST(CaptureRecording, HostTempoChangeMidTake) {
    MidiCapture c;
    start(c);
    c.capture(block({{0, on(1, 60, 100)}}), 0, 48000, AT_120, RATE); // beats 0..2
    const TransportInfo at_90{90.0, TimeSignature{4, 4}};
    c.capture(block({{24000, off(1, 60)}}), 48000, 48000, at_90, RATE);

    ASSERT_EQ(c.tempo_changes.size(), 2u);
    EXPECT_EQ(c.tempo_changes[1].beat, 2.0);
    EXPECT_EQ(c.tempo_changes[1].bpm, 90.0);
    ASSERT_EQ(c.events.size(), 2u);
    EXPECT_NEAR(c.events[1].beat, 2.75, 1e-12);
    EXPECT_NEAR(c.end_beat, 3.5, 1e-12);
    EXPECT_EQ(c.bpm, 90.0);

    // In the file both tempos stand in the tempo map at their ticks.
    Smf smf = parse(c.midi_file_bytes());
    ASSERT_EQ(smf.tracks.size(), 2u);
    // The reader gives meta events as FF, type and data.
    const std::vector<SmfEvent> expected = {
        {0, {0xFF, 0x51, 0x07, 0xA1, 0x20}},
        {0, {0xFF, 0x58, 4, 2, 0x01, 0x60}},
        {1920, {0xFF, 0x51, 0x0A, 0x2C, 0x2B}},
        {1920, {0xFF, 0x58, 4, 2, 0x01, 0x60}},
        {3360, {0xFF, 0x2F}},
    };
    EXPECT_EQ(smf.tracks[0], expected);
}

TEST(CaptureRecording, TransportValuesTheHostCannotMean) {
    struct Case {
        const char* name;
        TransportInfo second_block;
        double rate;
        double expected_beat; // of an event 24000 samples into the second block
        std::int32_t numerator, denominator;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"7/0 reads as 7/1", {120.0, TimeSignature{7, 0}}, RATE, 3.0, 7, 1},
        {"0/-4 reads as 1/1", {120.0, TimeSignature{0, -4}}, RATE, 3.0, 1, 1},
        {"missing tempo and signature keep the last", {}, RATE, 3.0, 4, 4},
        {"zero tempo keeps the last", {0.0, std::nullopt}, RATE, 3.0, 4, 4},
        {"infinite tempo keeps the last", {INFINITY, std::nullopt}, RATE, 3.0, 4, 4},
        {"zero rate counts as 44100", {120.0, std::nullopt}, 0.0, 2.0 + 48000.0 / 44100.0, 4, 4},
        {"NaN rate counts as 44100", {120.0, std::nullopt}, nan, 2.0 + 48000.0 / 44100.0, 4, 4},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        MidiCapture c;
        start(c);
        c.capture(block({{0, on(1, 60, 100)}}), 0, 48000, AT_120, RATE);
        c.capture(block({{24000, off(1, 60)}}), 48000, 48000, k.second_block, k.rate);
        ASSERT_EQ(c.events.size(), 2u);
        EXPECT_NEAR(c.events[1].beat, k.expected_beat, 1e-12);
        EXPECT_EQ(c.numerator, k.numerator);
        EXPECT_EQ(c.denominator, k.denominator);
        EXPECT_EQ(c.bpm, 120.0);
    }
}

TEST(CaptureRecording, OnlyWhatAFileCanHoldIsRecorded) {
    MidiCapture c;
    start(c);
    c.capture(block({{0, on(1, 60, 100)},
                     {1, raw({0xF8})},             // clock
                     {2, raw({0xFE})},             // active sensing
                     {3, raw({0xFF})},             // reset: a meta event in a file
                     {4, raw({0xF2, 0x10, 0x20})}, // song position
                     {5, raw({0xF0})},             // SysEx cut short
                     {6, raw({0x90, 0x3C})},       // note-on missing its velocity
                     {7, raw({0xB0, 0x80, 0x00})}, // status where data belongs
                     {8, raw({0xF0, 0x7E, 0xF7})}, // complete SysEx
                     {9, raw({0xC3, 0x05})},       // program change
                     {10, off(1, 60)}}),
              0, 480, AT_120, RATE);
    ASSERT_EQ(c.events.size(), 4u);
    EXPECT_EQ(c.events[1].message, raw({0xF0, 0x7E, 0xF7}));
    EXPECT_EQ(c.events[2].message, raw({0xC3, 0x05}));

    // A clock running under a long take does not eat into the reserved room.
    for (int i = 0; i < 5000; ++i)
        c.capture(block({{0, raw({0xF8})}}), 480 + i * 480, 480, AT_120, RATE);
    EXPECT_EQ(c.events.size(), 4u);
}

TEST(CaptureRecording, SteadyRecordingDoesNotAllocate) {
    MidiCapture c;
    reset(c); // as at activation
    start(c);
    MidiBuffer out = MidiBuffer::with_capacity(16);
    // 1000 blocks of three events: within the reserved room.
    const counting::Counts counts = counting::during([&] {
        for (int i = 0; i < 1000; ++i) {
            out.clear();
            out.add(on(1, 60 + i % 12, 100), 10);
            out.add(MidiMessage(0xB0, 1, static_cast<std::uint8_t>(i % 128)), 20);
            out.add(off(1, 60 + i % 12), 300);
            const TransportInfo transport{120.0, TimeSignature{3, 4}};
            c.capture(out, std::int64_t{i} * 512, 512, transport, RATE);
        }
    });
    EXPECT_EQ(counts.total(), 0u);
    EXPECT_EQ(c.events.size(), 3000u);

    // A longer take grows the list and keeps every event.
    for (int i = 1000; i < 2000; ++i) {
        out.clear();
        out.add(on(1, 60, 100), 10);
        out.add(off(1, 60), 20);
        c.capture(out, std::int64_t{i} * 512, 512, AT_120, RATE);
    }
    EXPECT_EQ(c.events.size(), 5000u);
}

// ===========================================================================
// File bytes

TEST(CaptureFileBytes, OneHeldNoteWholeFile) {
    struct Case {
        std::int32_t frames;
        std::uint8_t end_delta; // the end tick: 480 frames = 0.02 beats = 19.2 ticks; at least 1
    };
    for (const Case k : {Case{480, 0x13}, Case{0, 0x01}}) {
        SCOPED_TRACE(k.frames);
        const Bytes expected = {
            'M',         'T',  'h',  'd',  0,    0,    0,    6,    0, 1, 0, 2, 0x03, 0xC0, // header
            'M',         'T',  'r',  'k',  0,    0,    0,    19,   // tempo map
            0x00,        0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,       //
            0x00,        0xFF, 0x58, 0x04, 0x04, 0x02, 0x01, 0x60, //
            k.end_delta, 0xFF, 0x2F, 0x00,                         //
            'M',         'T',  'r',  'k',  0,    0,    0,    12,   // notes
            0x00,        0x90, 0x3C, 0x64,                         //
            k.end_delta, 0x80, 0x3C, 0x00,                         // closed at the end
            0x00,        0xFF, 0x2F, 0x00,                         //
        };
        EXPECT_EQ(one_note_take(k.frames).midi_file_bytes(), expected);
    }
}

TEST(CaptureFileBytes, TempoMapWithoutChangesUsesTheCapturesValues) {
    MidiCapture c = one_note_take(480);
    capture::remove_export(c.clear()); // 120 and 4/4 again, no tempo changes
    c.events.push_back({on(1, 60, 100), 0.0});
    EXPECT_EQ(track_chunk(c.midi_file_bytes(), 0),
              (Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02,
                     0x01, 0x60, 0x01, 0xFF, 0x2F, 0x00}));

    c.bpm = 90.0;
    c.numerator = 6;
    c.denominator = 8;
    EXPECT_EQ(track_chunk(c.midi_file_bytes(), 0),
              (Bytes{0x00, 0xFF, 0x51, 0x03, 0x0A, 0x2C, 0x2B, 0x00, 0xFF, 0x58, 0x04, 0x06, 0x03,
                     0x01, 0x60, 0x01, 0xFF, 0x2F, 0x00}));
}

TEST(CaptureFileBytes, TempoAndSignatureEvents) {
    struct Case {
        double bpm;
        std::int32_t numerator, denominator;
        Bytes tempo;     // the three tempo bytes
        Bytes signature; // nn dd
    };
    const Case cases[] = {
        {120.0, 4, 4, {0x07, 0xA1, 0x20}, {0x04, 0x02}},
        {90.0, 6, 8, {0x0A, 0x2C, 0x2B}, {0x06, 0x03}},
        {140.0, 7, 3, {0x06, 0x8A, 0x1B}, {0x07, 0x02}}, // 428571.43 µs
        {120.0, 4, 1, {0x07, 0xA1, 0x20}, {0x04, 0x00}},
        {120.0, 4, 0, {0x07, 0xA1, 0x20}, {0x04, 0x00}},
        {120.0, 0, 16, {0x07, 0xA1, 0x20}, {0x01, 0x04}},
        {120.0, 300, 32, {0x07, 0xA1, 0x20}, {0xFF, 0x05}},
        // Slower than a file can state: held at the slowest tempo, not wrapped.
        {3.0, 4, 4, {0xFF, 0xFF, 0xFF}, {0x04, 0x02}},
        {0.5, 4, 4, {0xFF, 0xFF, 0xFF}, {0x04, 0x02}},
        {1e12, 4, 4, {0x00, 0x00, 0x01}, {0x04, 0x02}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.bpm << " " << k.numerator << "/" << k.denominator);
        MidiCapture c;
        c.events.push_back({on(1, 60, 100), 0.0});
        c.tempo_changes.push_back({0.0, k.bpm, k.numerator, k.denominator});
        Bytes expected = {0x00, 0xFF, 0x51, 0x03};
        expected.insert(expected.end(), k.tempo.begin(), k.tempo.end());
        expected.insert(expected.end(), {0x00, 0xFF, 0x58, 0x04});
        expected.insert(expected.end(), k.signature.begin(), k.signature.end());
        expected.insert(expected.end(), {0x01, 0x60, 0x01, 0xFF, 0x2F, 0x00});
        EXPECT_EQ(track_chunk(c.midi_file_bytes(), 0), expected);
    }
}

TEST(CaptureFileBytes, ReStruckNoteIsClosedBeforeItSoundsAgain) {
    MidiCapture c;
    c.end_beat = 1.0;
    c.events = {
        {on(2, 60, 100), 0.0}, {raw({0xA1, 60, 30}), 0.1}, // aftertouch of that key is passed over
        {on(2, 60, 90), 0.25}, {off(2, 60), 0.5},
        {on(2, 60, 80), 0.75}, {on(2, 60, 0), 0.8}}; // a release: nothing inserted before it
    EXPECT_EQ(track_chunk(c.midi_file_bytes(), 1),
              (Bytes{0x00, 0x91, 0x3C, 0x64,       //
                     0x60, 0xA1, 0x3C, 0x1E,       // tick 96
                     0x81, 0x10, 0x81, 0x3C, 0x00, // tick 240: inserted note-off
                     0x00, 0x91, 0x3C, 0x5A,       //
                     0x81, 0x70, 0x81, 0x3C, 0x00, // tick 480
                     0x81, 0x70, 0x91, 0x3C, 0x50, // tick 720
                     0x30, 0x3C, 0x00,             // tick 768, running status
                     0x81, 0x40, 0x81, 0x3C, 0x00, // tick 960: closed at the end
                     0x00, 0xFF, 0x2F, 0x00}));
}

TEST(CaptureFileBytes, ClosingNoteOffsPerChannelAndKey) {
    MidiCapture c;
    c.end_beat = 0.5; // tick 480
    c.events = {{on(3, 64, 100), 0.0},
                {on(1, 67, 100), 0.0},
                {on(1, 60, 100), 0.0},
                {off(1, 67), 0.25},
                {off(1, 67), 0.3}}; // a surplus note-off changes nothing
    Smf smf = parse(c.midi_file_bytes());
    ASSERT_EQ(smf.tracks.size(), 2u);
    std::vector<SmfEvent> expected = {
        {0, {0x92, 64, 100}}, {0, {0x90, 67, 100}}, {0, {0x90, 60, 100}}, {240, {0x80, 67, 0}},
        {288, {0x80, 67, 0}}, {480, {0x80, 60, 0}}, {480, {0x82, 64, 0}}, {480, {0xFF, 0x2F}},
    };
    EXPECT_EQ(smf.tracks[1], expected);
}

TEST(CaptureFileBytes, OnlyChannelMessagesAndCompleteSysExReachTheFile) {
    // Set directly, as a take from an older build might hold them.
    MidiCapture c;
    c.end_beat = 0.1;
    c.events = {{on(1, 60, 100), 0.0},
                {raw({0xF8}), 0.0},
                {raw({0xFF}), 0.0},
                {raw({0xF0, 0x01, 0xF7}), 0.0},
                {raw({0xC0, 0x05, 0x00}), 0.0}, // program change given three bytes
                {on(1, 62, 100), 0.0}};
    EXPECT_EQ(track_chunk(c.midi_file_bytes(), 1),
              (Bytes{0x00, 0x90, 0x3C, 0x64,                   //
                     0x00, 0xF0, 0x02, 0x01, 0xF7,             // SysEx breaks running status
                     0x00, 0xC0, 0x05,                         //
                     0x00, 0x90, 0x3E, 0x64,                   //
                     0x60, 0x80, 0x3C, 0x00, 0x00, 0x3E, 0x00, // closing, running status
                     0x00, 0xFF, 0x2F, 0x00}));
}

TEST(CaptureFileBytes, EndOfTrackNeverPrecedesAnEvent) {
    // An event placed beyond its block (offset past the frame count).
    MidiCapture c;
    start(c);
    c.capture(block({{0, on(1, 60, 100)}, {960, off(1, 60)}}), 0, 480, AT_120, RATE);
    Smf smf = parse(c.midi_file_bytes()); // the reader rejects events after the end
    ASSERT_EQ(smf.tracks.size(), 2u);
    EXPECT_EQ(smf.tracks[1].back(), (SmfEvent{38, {0xFF, 0x2F}}));
    EXPECT_EQ(smf.tracks[0].back(), (SmfEvent{38, {0xFF, 0x2F}}));
}

TEST(CaptureTrack, AddEventKeepsTickOrderAndInsertionOrderOfTies) {
    std::vector<capture::TimedEvent> track;
    for (auto [id, tick] : {std::pair{1, 5.0}, {2, 3.0}, {3, 5.0}, {4, 0.0}, {5, 3.0}})
        capture::add_event(track, {{static_cast<std::uint8_t>(id)}, tick});
    std::vector<int> order;
    for (const auto& e : track)
        order.push_back(e.bytes[0]);
    EXPECT_EQ(order, (std::vector<int>{4, 2, 5, 1, 3}));
}

TEST(CaptureTrack, Encoding) {
    using E = capture::TimedEvent;
    struct Case {
        const char* name;
        std::vector<E> track;
        Bytes expected;
    };
    const Case cases[] = {
        {"running status between equal statuses; a meta event breaks it",
         {E{{0x90, 60, 100}, 0}, E{{0x90, 64, 100}, 0}, E{{0xFF, 0x01, 0x01, 'x'}, 10},
          E{{0x90, 67, 100}, 10}},
         {0x00, 0x90, 60,   100,  0x00, 64,  100,  0x0A, 0xFF, 0x01,
          0x01, 'x',  0x00, 0x90, 67,   100, 0x00, 0xFF, 0x2F, 0x00}},
        {"end of track present: none added",
         {E{{0xC0, 1}, 0.4}, E{{0xFF, 0x2F, 0x00}, 200.5}},
         {0x00, 0xC0, 0x01, 0x81, 0x48, 0xFF, 0x2F, 0x00}}, // 200.5 rounds to even 200
        {"SysEx as F0, its length, its bytes",
         {E{{0xF0, 0x7E, 0xF7}, 16384}},
         {0x81, 0x80, 0x00, 0xF0, 0x02, 0x7E, 0xF7, 0x00, 0xFF, 0x2F, 0x00}},
        {"an earlier tick writes delta 0",
         {E{{0x90, 1, 1}, 7}, E{{0x80, 1, 0}, 3}, E{{0x80, 2, 0}, 5}},
         {0x07, 0x90, 1, 1, 0x00, 0x80, 1, 0, 0x02, 2, 0, 0x00, 0xFF, 0x2F, 0x00}},
        {"empty track", {}, {0x00, 0xFF, 0x2F, 0x00}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(capture::track_bytes(k.track), k.expected);
    }
}

// ===========================================================================
// Files

// Every test gets a fresh folder of its own.
class CaptureFiles : public testing::Test {
  protected:
    // A take of two notes at 120 and 48000: 25 samples make one tick.
    static MidiCapture two_note_take() {
        MidiCapture c;
        start(c);
        c.capture(block({{100, on(1, 60, 100)}, {100, on(1, 64, 90)}}), 0, 24000, AT_120, RATE);
        c.capture(block({{100 + 12000, off(1, 60)}, {100 + 18000, raw({0xB0, 64, 127})}}), 24000,
                  24000, AT_120, RATE);
        c.capture(block({{100, off(1, 64)}, {200, raw({0xF8})}}), 48000, 24000, AT_120, RATE);
        stop(c);
        return c;
    }

    static std::string now_stem() { return capture::file_stem(std::time(nullptr)); }

    // A scratch folder (the capture never reads HOME); the export folder
    // is not made yet: exporting creates it with its parents.
    harness::ScratchHome home;
    std::string scratch = home.path().string();
    std::string folder = scratch + "/Caches/TonwickCapturedMidi";
};

TEST_F(CaptureFiles, ExportIsReadBackWithTheSameNotesAtTheSameTicks) {
    MidiCapture c = two_note_take();
    const std::string before = now_stem();
    auto result = c.create_file(folder);
    const std::string after = now_stem();
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(c.last_file, result.path);
    const std::string name = fs::path(result.path).filename().string();
    EXPECT_TRUE(name == before + ".mid" || name == after + ".mid") << name;
    EXPECT_EQ(fs::path(result.path).parent_path(), fs::path(folder));

    Smf smf = parse(read_file(result.path));
    EXPECT_EQ(smf.format, 1);
    EXPECT_EQ(smf.track_count, 2);
    EXPECT_EQ(smf.division, 960);
    ASSERT_EQ(smf.tracks.size(), 2u);
    std::vector<SmfEvent> expected = {
        {0, {0x90, 60, 100}},    {0, {0x90, 64, 90}},   {1440, {0x80, 60, 0}},
        {1680, {0xB0, 64, 127}}, {1920, {0x80, 64, 0}}, {2876, {0xFF, 0x2F}},
    };
    EXPECT_EQ(smf.tracks[1], expected); // the take ends 72000 − 100 samples after its start
    EXPECT_EQ(smf.tracks[0].back(), (SmfEvent{2876, {0xFF, 0x2F}}));
}

TEST_F(CaptureFiles, SameTakeIsOfferedAgainAndAFreedNameIsReused) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string dir = folder + "/attempt" + std::to_string(attempt);
        MidiCapture c = two_note_take();
        const std::string stem = now_stem();
        auto first = c.create_file(dir);
        auto again = c.create_file(dir);
        ASSERT_TRUE(first.ok() && again.ok());
        EXPECT_EQ(again.path, first.path);

        fs::remove(first.path); // deleted by hand
        auto third = c.create_file(dir);
        ASSERT_TRUE(third.ok());

        // A file left by another take in the same second.
        MidiCapture other = two_note_take();
        auto fourth = other.create_file(dir);
        ASSERT_TRUE(fourth.ok());
        if (now_stem() != stem) continue; // crossed a second: names differ, try again

        EXPECT_EQ(first.path, dir + "/" + stem + ".mid");
        EXPECT_EQ(third.path, first.path);
        EXPECT_EQ(fourth.path, dir + "/" + stem + "2.mid");
        EXPECT_EQ(read_file(fourth.path), other.midi_file_bytes());
        return;
    }
    FAIL() << "every attempt crossed a second";
}

TEST_F(CaptureFiles, TakenNamesAreNeverFollowedOrReplaced) {
    const std::int64_t when = 1'700'000'000;
    const std::string stem = capture::file_stem(when);
    fs::create_directories(folder);
    { std::ofstream(folder + "/" + stem + ".mid") << "keep"; }
    const std::string target = scratch + "/target.mid";
    fs::create_symlink(target, folder + "/" + stem + "2.mid"); // dangling link
    fs::create_directory(folder + "/" + stem + "3.mid");

    const Bytes bytes = one_note_take(480).midi_file_bytes();
    auto result = capture::write_midi_file_at(folder, bytes, when);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.path, folder + "/" + stem + "4.mid");
    EXPECT_EQ(read_file(result.path), bytes);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_file(folder + "/" + stem + ".mid"), (Bytes{'k', 'e', 'e', 'p'}));
}

// Dropping a take hands its file out instead of deleting it: the capture
// is driven under the engine lock, where no file may be touched. The caller
// deletes it after the lock.
TEST_F(CaptureFiles, ADroppedTakeHandsItsFileOutForDeletion) {
    for (auto drop_by : {"start", "reset", "stop while armed", "clear"}) {
        SCOPED_TRACE(drop_by);
        MidiCapture c = two_note_take();
        auto result = c.create_file(folder);
        ASSERT_TRUE(result.ok());
        std::optional<std::string> left;
        if (std::string(drop_by) == "start") {
            left = c.start();
        } else if (std::string(drop_by) == "reset") {
            left = c.reset();
        } else if (std::string(drop_by) == "clear") {
            left = c.clear();
        } else {
            c.state = MidiCapture::ARMED;
            EXPECT_FALSE(c.stop(left));
        }
        EXPECT_EQ(left, result.path);
        EXPECT_EQ(c.last_file, std::nullopt);
        EXPECT_TRUE(fs::exists(result.path)) << "deleted under the lock";
        capture::remove_export(left);
        EXPECT_FALSE(fs::exists(result.path));
    }

    // Nothing exported: nothing handed out. A stop that keeps the take keeps
    // its file.
    MidiCapture c = two_note_take();
    std::optional<std::string> left;
    EXPECT_TRUE(c.stop(left));
    EXPECT_EQ(left, std::nullopt);
    EXPECT_EQ(c.start(), std::nullopt);

    // Already gone by hand, or a folder put in its place: nothing happens.
    capture::remove_export(folder + "/gone.mid");
    fs::create_directories(folder + "/folder.mid/inside");
    capture::remove_export(folder + "/folder.mid");
    EXPECT_TRUE(fs::exists(folder + "/folder.mid/inside"));
}

TEST_F(CaptureFiles, ErrorTexts) {
    MidiCapture empty;
    EXPECT_EQ(empty.create_file(folder).error, "No MIDI has been captured yet.");
    EXPECT_FALSE(fs::exists(folder));

    MidiCapture c = two_note_take();
    { std::ofstream(scratch + "/plain_file") << "x"; }
    auto no_folder = c.create_file(scratch + "/plain_file/midi");
    EXPECT_EQ(no_folder.error, "Could not create the temporary MIDI export folder.");

    // A folder whose path leaves no room for the file's name: the folder can
    // be made, the file cannot (also for a privileged user).
    std::string deep = scratch;
    while (deep.size() < 4060)
        deep += "/" + std::string(200, 'd');
    deep.resize(4060);
    auto unwritable = c.create_file(deep);
    EXPECT_EQ(unwritable.error, "Failed to write the captured MIDI file.");
    EXPECT_EQ(c.last_file, std::nullopt);
}

// The drag's export: the take copied under the lock, the file built and
// written after it, and handed back under the lock.
TEST_F(CaptureFiles, ExportWrittenOffTheLockBelongsToItsTakeOnly) {
    MidiCapture c = two_note_take();
    capture::TakeCopy copy;
    EXPECT_FALSE(c.copy_take(copy)) << "no room made";
    copy.make_room(c.take_size());
    ASSERT_TRUE(c.copy_take(copy));
    EXPECT_EQ(copy.midi_file_bytes(), c.midi_file_bytes());

    auto written = capture::export_take(copy, folder);
    ASSERT_TRUE(written.ok() && written.written);
    EXPECT_EQ(read_file(written.path), c.midi_file_bytes());
    std::string handed = written.path;
    EXPECT_TRUE(c.remember_file(handed, copy.take));
    EXPECT_EQ(c.last_file, written.path);

    // Copied again, the take offers the same file while it exists, and
    // writes a new one once it is gone.
    copy.make_room(c.take_size());
    ASSERT_TRUE(c.copy_take(copy));
    auto again = capture::export_take(copy, folder);
    EXPECT_EQ(again.path, written.path);
    EXPECT_FALSE(again.written);
    fs::remove(written.path);
    EXPECT_TRUE(capture::export_take(copy, folder).written);

    // The user starts a new take while its file is being written: the file
    // belongs to no take and the caller deletes it.
    capture::remove_export(c.start());
    c.capture(block({{0, on(1, 70, 100)}}), 0, 480, AT_120, RATE);
    copy.make_room(c.take_size());
    ASSERT_TRUE(c.copy_take(copy));
    auto stale = capture::export_take(copy, folder);
    ASSERT_TRUE(stale.written);
    reset(c);
    handed = stale.path;
    EXPECT_FALSE(c.remember_file(handed, copy.take));
    EXPECT_EQ(c.last_file, std::nullopt);

    // Nothing captured: the error, nothing written.
    copy.make_room(c.take_size());
    ASSERT_TRUE(c.copy_take(copy));
    EXPECT_EQ(capture::export_take(copy, folder).error, "No MIDI has been captured yet.");
}

// Under the engine lock the drag copies the take and nothing else: into room
// made before the lock, without allocating, however long the take.
TEST(CaptureCopy, CopyingATakeUnderTheLockAllocatesNothing) {
    MidiCapture c;
    start(c);
    MidiBuffer out = MidiBuffer::with_capacity(16);
    for (int i = 0; i < 20000; ++i) {
        out.clear();
        out.add(on(1, 60 + i % 12, 100), 10);
        out.add(off(1, 60 + i % 12), 300);
        const TransportInfo transport{i < 10000 ? 120.0 : 90.0, TimeSignature{3, 4}};
        c.capture(out, std::int64_t{i} * 512, 512, transport, RATE);
    }
    c.last_file = "/a/path/of/the/kind/an/export/leaves/Tonwick_Capture_20240101_000000.mid";

    capture::TakeCopy copy;
    copy.make_room(c.take_size());
    bool copied = false;
    const counting::Counts counts = counting::during([&] { copied = c.copy_take(copy); });
    ASSERT_TRUE(copied);
    EXPECT_EQ(counts.total(), 0u);
    EXPECT_EQ(copy.events.size(), 40000u);
    EXPECT_EQ(copy.last_file, *c.last_file);
    EXPECT_EQ(copy.midi_file_bytes(), c.midi_file_bytes());

    // Handing a written file back moves the path in: nothing is allocated
    // or freed there either.
    std::string handed = "/another/path/Tonwick_Capture_20240101_000001.mid";
    const std::string expected = handed;
    bool taken = false;
    const counting::Counts handback =
        counting::during([&] { taken = c.remember_file(handed, copy.take); });
    EXPECT_TRUE(taken);
    EXPECT_EQ(handback.total(), 0u);
    EXPECT_EQ(c.last_file, expected);
    EXPECT_EQ(handed, copy.last_file) << "holds the text it replaced";

    // Dropping the take hands its path out without a copy.
    const counting::Counts dropped = counting::during([&] { (void)c.start(); });
    EXPECT_EQ(dropped.total(), 0u);
}

TEST(CaptureFileName, StampInLocalTime) {
    const char* saved = std::getenv("TZ");
    std::optional<std::string> saved_tz = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        const char* tz;
        std::int64_t seconds;
        const char* stem;
    };
    const Case cases[] = {
        {"UTC0", 0, "Tonwick_Capture_19700101_000000"},
        {"UTC0", -86400, "Tonwick_Capture_19700101_000000"},
        {"UTC0", 1'700'000'000, "Tonwick_Capture_20231114_221320"},
        {"UTC0", 951'782'400, "Tonwick_Capture_20000229_000000"},
        {"EST5", 1'700'000'000, "Tonwick_Capture_20231114_171320"},
        {"EST5", -1, "Tonwick_Capture_19691231_190000"}, // the epoch, in local time
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.stem);
        setenv("TZ", k.tz, 1);
        tzset();
        EXPECT_EQ(capture::file_stem(k.seconds), k.stem);
    }
    if (saved_tz)
        setenv("TZ", saved_tz->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
