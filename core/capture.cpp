/*
 * Records a stream of MIDI output as a take and turns it into a Standard MIDI File. Starting arms
 * the recorder; the first sounding note-on becomes beat zero, and each later block advances a beat
 * position from tempo and frame count, so records carry beats rather than samples. For export the
 * take is copied into a TakeCopy with room made beforehand, and the file is built and written from
 * that copy. The take counter ties these steps together: clearing raises it, and a path written
 * for an earlier take is refused.
 */
#include "capture.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr double DEFAULT_RATE = 44100.0;
// The largest value a tempo event's three bytes and a delta time's four
// seven-bit groups can carry.
constexpr std::int64_t MAX_TEMPO = 0xFFFFFF;
constexpr std::int64_t MAX_DELTA = 0x0FFFFFFF;

// Rounds half to even into a signed 32-bit integer, saturating; NaN reads 0.
std::int32_t round_even_i32(double v) {
    // Tested first because NaN fails both range comparisons below, and casting it to an integer is
    // undefined.
    if (std::isnan(v)) return 0;
    // Ties follow the current rounding mode; under the default one 2.5 gives 2 and 3.5 gives 4.
    double r = std::nearbyint(v);
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

// Ticks stay fractional here and are rounded in track_bytes. fmax returns its other argument for
// NaN, so a NaN beat lands on tick 0 just as a negative one does.
double tick_of(double beat) {
    return std::fmax(beat, 0.0) * capture::TICKS_PER_QUARTER;
}

// In MIDI a note-on of velocity 0 means note-off, so it must not start a take.
bool is_sounding_note_on(const MidiMessage& m) {
    return (m.status() & 0xF0) == 0x90 && m.data_bytes[2] != 0;
}

// The event states microseconds per quarter note, high byte first: 120 bpm gives 60,000,000 / 120
// = 500,000, written 07 A1 20. A bpm below 1, or NaN, counts as 1; its 60,000,000 is then cut to
// 16,777,215, about 3.58 bpm.
std::vector<std::uint8_t> tempo_event(double bpm) {
    // Very slow tempos would not fit the event's three bytes; they are held
    // at the slowest tempo a file can state rather than wrapped to a fast one.
    std::int64_t t = round_even_i32(60'000'000.0 / std::fmax(bpm, 1.0));
    // The lower bound catches tempos so fast that the quotient rounds to 0.
    t = std::clamp<std::int64_t>(t, 1, MAX_TEMPO);
    return {0xFF,
            0x51,
            0x03,
            static_cast<std::uint8_t>(t >> 16),
            static_cast<std::uint8_t>(t >> 8),
            static_cast<std::uint8_t>(t)};
}

// The format stores the denominator as a power of two, so 8 is written as 3. A value between
// powers goes up to the next one: 6 also gives 3, read back as 8. Anything below 2 gives 0, a
// whole-note beat.
std::vector<std::uint8_t> signature_event(std::int32_t numerator, std::int32_t denominator) {
    auto nn = static_cast<std::uint8_t>(std::clamp(numerator, 1, 255));
    std::uint8_t dd = 0;
    if (denominator >= 2) {
        // The shift is done in 64 bits because a denominator above 2^30 needs 2^31, which a signed
        // 32-bit integer cannot hold.
        while (dd < 31 && (std::int64_t{1} << dd) < denominator)
            ++dd;
    }
    return {0xFF, 0x58, 0x04, nn, dd, 0x01, 0x60};
}

// Writes seven bits per byte, highest group first, with the top bit set on each byte but the last.
// 200 splits into 0x48 and 1, and comes out as 81 48.
void put_vlq(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::array<std::uint8_t, 5> groups{};
    std::size_t n = 0;
    // The body runs at least once, so 0 still yields its one byte; a full 32-bit value fills all
    // five groups.
    do {
        groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1)
        out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Stability matters: events at one tick keep their order, so a note-off recorded ahead of a
// note-on of the same key stays ahead of it.
void stable_sort_by_tick(std::vector<capture::TimedEvent>& track) {
    std::stable_sort(
        track.begin(), track.end(),
        [](const capture::TimedEvent& a, const capture::TimedEvent& b) { return a.tick < b.tick; });
}

// symlink_status looks at the entry itself, so a link to a regular file answers false, as do a
// missing path and a failed lookup.
bool is_regular_file_not_link(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Closes every note struck again before it was released just before it
// sounds again, so no two notes of one key overlap in the host: a note-off at
// the same tick goes in front of the second note-on. One pass over the track
// in tick order, remembering per channel and key whether a note sounds; other
// messages that name the key (aftertouch, a controller of that number) leave
// it as it is.
std::vector<capture::TimedEvent> close_restruck_notes(std::vector<capture::TimedEvent> track) {
    std::vector<capture::TimedEvent> closed;
    closed.reserve(track.size() + track.size() / 8);
    std::vector<bool> sounding(16 * 128, false);
    for (capture::TimedEvent& event : track) {
        const auto& b = event.bytes;
        // System and meta events carry no channel, and the key bound keeps the slot within the
        // table: channel 15, key 127 is entry 2047, the last.
        if (b.size() >= 2 && b[0] < 0xF0 && b[1] < 0x80) {
            const std::uint8_t channel = b[0] & 0x0F;
            const std::size_t slot = channel * 128u + b[1];
            const std::uint8_t type = b[0] & 0xF0;
            if (type == 0x80) {
                sounding[slot] = false;
            } else if (type == 0x90) {
                const bool strikes = b.size() > 2 && b[2] != 0;
                // With key 60 struck at ticks 0 and 480 and released at 960, a note-off goes in at
                // 480, ahead of the second strike.
                if (strikes && sounding[slot])
                    closed.push_back(
                        {{static_cast<std::uint8_t>(0x80 + channel), b[1], 0}, event.tick});
                sounding[slot] = strikes;
            }
        }
        // The move comes last because b refers to this event's bytes.
        closed.push_back(std::move(event));
    }
    return closed;
}

// The whole Standard MIDI File of a take's records.
std::vector<std::uint8_t> file_bytes(std::span<const CapturedEvent> events,
                                     std::span<const TempoChange> tempo_changes, double bpm,
                                     std::int32_t numerator, std::int32_t denominator,
                                     double end_beat) {
    using capture::TimedEvent;
    std::vector<TimedEvent> tempo_track;
    std::vector<TimedEvent> notes;

    std::vector<TempoChange> changes(tempo_changes.begin(), tempo_changes.end());
    // A take without recorded changes still states one tempo and signature, at beat 0.
    if (changes.empty()) changes.push_back({0.0, bpm, numerator, denominator});
    for (const auto& change : changes) {
        double tick = tick_of(change.beat);
        capture::add_event(tempo_track, {tempo_event(change.bpm), tick});
        capture::add_event(tempo_track,
                           {signature_event(change.numerator, change.denominator), tick});
    }

    notes.reserve(events.size() + 64);
    for (const auto& event : events) {
        auto bytes = capture::file_message_bytes(event.message);
        if (bytes.empty()) continue;
        capture::add_event(notes, {{bytes.begin(), bytes.end()}, tick_of(event.beat)});
    }
    stable_sort_by_tick(notes);

    // The end lies at the last block's end; nothing may follow the end of a
    // track, so an event past it (an offset beyond its block) moves it later.
    double end_tick = std::fmax(end_beat * capture::TICKS_PER_QUARTER, 1.0);
    for (const auto& e : notes)
        end_tick = std::fmax(end_tick, e.tick);
    for (const auto& e : tempo_track)
        end_tick = std::fmax(end_tick, e.tick);

    // Close every note still sounding at the end of the take.
    std::vector<std::uint16_t> open(16 * 128, 0);
    // Strikes are counted, not flagged: a key struck twice and released once still has one note to
    // close at the end.
    for (const auto& e : notes) {
        std::uint8_t status = e.bytes[0];
        if (status < 0x80 || status > 0x9F) continue;
        auto& count = open[(status & 0x0F) * 128 + std::min<std::uint8_t>(e.bytes[1], 127)];
        bool sounding = (status & 0xF0) == 0x90 && e.bytes[2] != 0;
        if (sounding)
            ++count;
        else if (count > 0)
            --count;
    }
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        for (std::uint8_t key = 0; key < 128; ++key) {
            for (auto left = open[channel * 128 + key]; left > 0; --left)
                capture::add_event(notes,
                                   {{static_cast<std::uint8_t>(0x80 + channel), key, 0}, end_tick});
        }
    }
    stable_sort_by_tick(notes);

    // Must follow the sort, since the pass reads strikes in time order, and precede the end
    // markers, which have to stay last.
    notes = close_restruck_notes(std::move(notes));

    // No event lies past end_tick, and those sharing it were added earlier, so with insertion and
    // sorting both stable each marker ends its track.
    capture::add_event(tempo_track, {{0xFF, 0x2F, 0x00}, end_tick});
    capture::add_event(notes, {{0xFF, 0x2F, 0x00}, end_tick});
    stable_sort_by_tick(tempo_track);
    stable_sort_by_tick(notes);

    // The header chunk: a body of 6 bytes, format 1 (tracks played together), two tracks, then the
    // ticks per quarter note, high byte first.
    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2};
    file.push_back(static_cast<std::uint8_t>(capture::TICKS_PER_QUARTER >> 8));
    file.push_back(static_cast<std::uint8_t>(capture::TICKS_PER_QUARTER & 0xFF));
    for (const auto* track : {&tempo_track, &notes}) {
        // The body is built first because its byte length has to stand in front of it.
        auto body = capture::track_bytes(*track);
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        put_u32(file, static_cast<std::uint32_t>(body.size()));
        file.insert(file.end(), body.begin(), body.end());
    }
    return file;
}

} // namespace

namespace capture {

// Searches from the back, so an event in time order costs one comparison. It goes behind those of
// equal tick, which keeps a tempo ahead of the signature added after it.
void add_event(std::vector<TimedEvent>& track, TimedEvent event) {
    auto pos = track.size();
    while (pos > 0 && !(track[pos - 1].tick <= event.tick))
        --pos;
    track.insert(track.begin() + static_cast<std::ptrdiff_t>(pos), std::move(event));
}

// Expects events in tick order; one that lies earlier than its predecessor gets a delta of 0.
std::vector<std::uint8_t> track_bytes(const std::vector<TimedEvent>& track) {
    std::vector<std::uint8_t> out;
    std::int32_t previous_tick = 0;
    std::optional<std::uint8_t> previous_status;
    bool has_end = false;
    for (const auto& event : track) {
        const auto& b = event.bytes;
        if (b.empty()) continue; // nothing to place at this time
        // Absolute ticks are rounded, not the gaps, so rounding errors do not add up. Ticks 0.4,
        // 0.8 and 1.2 become 0, 1 and 1, with deltas 0, 1 and 0.
        std::int32_t tick = round_even_i32(event.tick);
        std::int64_t delta =
            std::clamp<std::int64_t>(std::int64_t{tick} - previous_tick, 0, MAX_DELTA);
        previous_tick = tick;
        put_vlq(out, static_cast<std::uint32_t>(delta));

        // Running status: a channel message with the status of the event before it leaves that
        // byte out. Meta and system exclusive events replace previous_status too, so the next
        // channel message states its status in full.
        if (b[0] == previous_status && b[0] < 0xF0 && b.size() > 1) {
            out.insert(out.end(), b.begin() + 1, b.end());
        } else if (b[0] == 0xF0) {
            // In a file, a system exclusive message carries the length of what follows F0, its
            // closing F7 included: F0 01 02 F7 is written F0 03 01 02 F7.
            out.push_back(0xF0);
            put_vlq(out, static_cast<std::uint32_t>(b.size() - 1));
            out.insert(out.end(), b.begin() + 1, b.end());
        } else {
            out.insert(out.end(), b.begin(), b.end());
        }
        previous_status = b[0];
        if (b.size() > 1 && b[0] == 0xFF && b[1] == 0x2F) has_end = true;
    }
    // A track that brought no end marker gets one directly after its last event.
    if (!has_end) out.insert(out.end(), {0x00, 0xFF, 0x2F, 0x00});
    return out;
}

// Decides what a file may hold: whole channel messages and complete system exclusive ones. An
// empty result means "leave it out"; otherwise the result is a view of the message's data, not a
// copy.
std::span<const std::uint8_t> file_message_bytes(const MidiMessage& message) {
    auto data = message.data();
    if (data.empty()) return {};
    std::uint8_t status = data[0];
    if (status >= 0x80 && status < 0xF0) {
        // Program change and channel pressure have one data byte, other channel messages two.
        // Bytes beyond that are cut off.
        std::size_t needed = (status >= 0xC0 && status < 0xE0) ? 2 : 3;
        if (data.size() < needed) return {};
        for (std::size_t i = 1; i < needed; ++i)
            if (data[i] >= 0x80) return {};
        return data.first(needed);
    }
    // The scan stops before the final F7, which is the one byte after F0 allowed to have its top
    // bit set.
    if (status == 0xF0 && data.size() >= 2 && data.back() == 0xF7) {
        for (std::size_t i = 1; i + 1 < data.size(); ++i)
            if (data[i] >= 0x80) return {};
        return data;
    }
    return {};
}

// Names a file by local time to the second. Negative times count as 0, and a time that cannot be
// converted falls back to the epoch, then to a fixed name.
std::string file_stem(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(std::max<std::int64_t>(unix_seconds, 0));
    std::tm local{};
    bool ok = localtime_r(&t, &local) != nullptr;
    if (!ok) {
        std::time_t epoch = 0;
        ok = localtime_r(&epoch, &local) != nullptr;
    }
    if (!ok) return "Tonwick_Capture_19700101_000000";
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return std::string("Tonwick_Capture_") + stamp;
}

ExportResult write_midi_file(const std::string& folder, std::span<const std::uint8_t> bytes) {
    return write_midi_file_at(folder, bytes, static_cast<std::int64_t>(std::time(nullptr)));
}

// Succeeds with the path of a newly created file, or fails with an error text and no path.
ExportResult write_midi_file_at(const std::string& folder, std::span<const std::uint8_t> bytes,
                                std::int64_t unix_seconds) {
    std::error_code ec;
    if (folder.empty()) return {{}, std::string(FOLDER_ERROR)};
    fs::create_directories(folder, ec);
    // The error from creating the folder is not looked at; what counts is whether a directory is
    // there afterwards.
    if (!fs::is_directory(folder, ec)) return {{}, std::string(FOLDER_ERROR)};

    const std::string stem = file_stem(unix_seconds);
    // Bounded only so that a folder that answers "exists" to everything
    // cannot keep us here for ever.
    constexpr int MAX_NUMBER = 100000;
    for (int n = 1; n <= MAX_NUMBER; ++n) {
        // A second export within the same second gets "2" directly after the stem, the next one
        // "3".
        std::string name = n == 1 ? stem + ".mid" : stem + std::to_string(n) + ".mid";
        std::string path = (fs::path(folder) / name).string();
        // "x": create exclusively, so an existing entry of this name (even a
        // dangling link) is never followed or replaced.
        errno = 0;
        std::FILE* file = std::fopen(path.c_str(), "wbx");
        if (file == nullptr) {
            // Only a taken name is worth another number; other failures, such as missing
            // permission, would meet each name alike.
            if (errno == EEXIST) continue;
            return {{}, std::string(WRITE_ERROR)};
        }
        bool written =
            bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        // Each call stands before "&& written", so the file is flushed and closed even when an
        // earlier step failed. Buffered data may fail to reach the disk as late as here.
        written = std::fflush(file) == 0 && written;
        written = std::fclose(file) == 0 && written;
        if (!written) {
            // A partly written file must not stay behind looking like an export.
            std::remove(path.c_str());
            return {{}, std::string(WRITE_ERROR)};
        }
        return {path, {}};
    }
    return {{}, std::string(WRITE_ERROR)};
}

} // namespace capture

// Room is taken up front so that recording within it does not allocate.
MidiCapture::MidiCapture() {
    events.reserve(EVENT_ROOM);
    tempo_changes.reserve(TEMPO_ROOM);
}

void MidiCapture::reserve(std::size_t event_count) {
    events.reserve(event_count);
}

// Empties the take but not the state, which callers set. The vectors keep their capacity. The path
// of the take's exported file, if there was one, passes to the caller.
std::optional<std::string> MidiCapture::clear() {
    events.clear();
    tempo_changes.clear();
    start_sample = -1;
    length_samples = 0;
    end_beat = 0.0;
    bpm = 120.0;
    beat_position = 0.0;
    numerator = 4;
    denominator = 4;
    // From here on, remember_file turns away an export of the old take.
    ++take;
    // Moved out, not copied: nothing is allocated under the lock.
    return std::exchange(last_file, std::nullopt);
}

std::optional<std::string> MidiCapture::start() {
    auto left = clear();
    state = ARMED;
    return left;
}

// Returns whether there is a take to export. left_file is assigned only where the take is dropped;
// elsewhere it keeps the caller's value. Stopping again after a finished take changes nothing.
bool MidiCapture::stop(std::optional<std::string>& left_file) {
    switch (state) {
    case ARMED:
        left_file = clear();
        state = IDLE;
        return false;
    case RECORDING:
        if (!events.empty()) {
            state = STOPPED;
            return true;
        }
        left_file = clear();
        state = IDLE;
        return false;
    case STOPPED:
        return !events.empty();
    default:
        return false;
    }
}

std::optional<std::string> MidiCapture::reset() {
    auto left = clear();
    state = IDLE;
    events.reserve(EVENT_ROOM);
    tempo_changes.reserve(TEMPO_ROOM);
    return left;
}

void MidiCapture::capture_block(const MidiBuffer& output, std::int64_t block_start,
                                std::int32_t frames, const TransportInfo& transport,
                                double sample_rate) {
    // A tempo the host cannot mean (none, zero, negative, infinite) keeps the
    // one in force.
    double f = bpm;
    if (transport.tempo && *transport.tempo > 0.0 && std::isfinite(*transport.tempo))
        f = *transport.tempo;
    std::int32_t n = numerator;
    std::int32_t d = denominator;
    if (transport.signature) {
        n = transport.signature->numerator < 2 ? 1 : transport.signature->numerator;
        d = transport.signature->denominator < 2 ? 1 : transport.signature->denominator;
    }

    // Recorded at the beat where the previous block ended, so a change counts from the start of
    // its block. The values are compared with those in force, so a steady tempo adds no records.
    if (state == RECORDING &&
        (n != numerator || d != denominator || f != bpm || tempo_changes.empty()))
        tempo_changes.push_back({std::fmax(beat_position, 0.0), f, n, d});

    double rate = sample_rate > 0.0 && std::isfinite(sample_rate) ? sample_rate : DEFAULT_RATE;
    // Beats per sample: 120 bpm at 48,000 Hz gives 1/24,000, so a block of 480 frames lasts 0.02
    // beats.
    double b = f / (60.0 * rate);

    double r = beat_position;
    for (const auto& event : output) {
        const std::int32_t t = event.offset;
        if (state == ARMED) {
            if (!is_sounding_note_on(event.message)) continue;
            start_sample = block_start + t;
            state = RECORDING;
            tempo_changes.clear();
            tempo_changes.push_back({0.0, f, n, d});
            // Shifts the block so that the first note falls on beat 0. With that note at offset
            // 100, r is -100/24,000, and an event at offset 340 lands on 240/24,000 = 0.01.
            r = -b * t;
        }
        // Leaves out whatever lies before the first note in time, even if the buffer lists it
        // later.
        if (block_start + t < start_sample) continue;
        // Clock, active sensing and other system bytes have no place in the
        // exported file; keeping them out also keeps them from filling the
        // room reserved for the notes.
        if (capture::file_message_bytes(event.message).empty()) continue;
        events.push_back({event.message, std::fmax(t * b + r, 0.0)});
    }
    if (state == ARMED) return; // nothing sounded yet: the block is dropped

    // r is the beat at the block's first sample, so this is the beat at its end, where the next
    // block begins.
    double e = std::fmax(frames * b + r, 0.0);
    length_samples = std::max<std::int64_t>(block_start + frames - start_sample, 0);
    end_beat = std::fmax(end_beat, e);
    beat_position = e;
    bpm = f;
    numerator = n;
    denominator = d;
}

std::vector<std::uint8_t> MidiCapture::midi_file_bytes() const {
    return file_bytes(events, tempo_changes, bpm, numerator, denominator, end_beat);
}

capture::TakeSize MidiCapture::take_size() const {
    return {events.size(), tempo_changes.size(), last_file ? last_file->size() : 0};
}

// Copies without allocating: capacities are checked before anything is written, so on false the
// copy is unchanged and the caller can make more room and try again.
bool MidiCapture::copy_take(capture::TakeCopy& copy) const {
    const capture::TakeSize size = take_size();
    if (size.events > copy.events.capacity() ||
        size.tempo_changes > copy.tempo_changes.capacity() || size.path > copy.last_file.capacity())
        return false;
    copy.events.assign(events.begin(), events.end());
    copy.tempo_changes.assign(tempo_changes.begin(), tempo_changes.end());
    if (last_file)
        copy.last_file.assign(*last_file);
    else
        copy.last_file.clear();
    copy.end_beat = end_beat;
    copy.bpm = bpm;
    copy.numerator = numerator;
    copy.denominator = denominator;
    copy.take = take;
    return true;
}

// Links a written file to its take, unless that take has been cleared since it was copied. On
// true, path comes back holding the previous file's path, or empty.
bool MidiCapture::remember_file(std::string& path, std::uint64_t written_take) {
    if (written_take != take) return false;
    if (last_file) {
        // Swapping hands the old string to the caller, so it is not freed here.
        std::swap(*last_file, path);
    } else {
        last_file.emplace(std::move(path));
        path.clear();
    }
    return true;
}

capture::ExportResult MidiCapture::create_file(const std::string& folder) {
    capture::TakeCopy copy;
    copy.make_room(take_size());
    // Cannot run short, as make_room has just reserved at least the take's size.
    copy_take(copy);
    auto result = capture::export_take(copy, folder);
    if (result.ok() && result.written) {
        // A copy, because remember_file takes over its argument while result.path is still needed.
        std::string path = result.path;
        if (!remember_file(path, copy.take)) capture::remove_export(result.path);
    }
    return result;
}

namespace capture {

void TakeCopy::make_room(const TakeSize& size) {
    // A take still recording gains a block's events between two looks.
    events.reserve(size.events + MidiCapture::EVENT_ROOM);
    tempo_changes.reserve(size.tempo_changes + MidiCapture::TEMPO_ROOM);
    last_file.reserve(size.path);
    // Touched now, so that the copy under the lock does not wait for the
    // system to map fresh memory page by page.
    events.resize(events.capacity());
    // Clearing keeps the capacity, which is what copy_take checks.
    events.clear();
}

std::vector<std::uint8_t> TakeCopy::midi_file_bytes() const {
    return file_bytes(events, tempo_changes, bpm, numerator, denominator, end_beat);
}

// Exporting an unchanged take again returns its earlier file while that still exists; if it was
// deleted or replaced by a link, a new one is written. The written flag, set after a fresh write,
// tells create_file whether there is a new path to remember.
ExportResult export_take(const TakeCopy& take, const std::string& folder) {
    if (take.events.empty()) return {{}, std::string(NO_MIDI_ERROR)};
    if (!take.last_file.empty() && is_regular_file_not_link(take.last_file))
        return {take.last_file, {}};
    ExportResult result = write_midi_file(folder, take.midi_file_bytes());
    result.written = result.ok();
    return result;
}

// Does nothing for a missing entry, a failed lookup or a directory. A link is removed itself,
// leaving its target in place.
void remove_export(const std::optional<std::string>& path) {
    if (!path) return;
    std::error_code ec;
    auto status = fs::symlink_status(*path, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status)) return;
    fs::remove(*path, ec);
}

} // namespace capture
