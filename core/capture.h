#pragma once
// Recording of the plug-in's output MIDI and its export as a Standard MIDI
// File that the user drags from the editor into a host.
//
// Threads: one MidiCapture lives in each instance's engine and every member is
// called under the engine lock. `capture` runs on the audio thread inside the
// processing call; it allocates only when a take outgrows the room reserved at
// creation (and kept by `reset`). Everything else runs on the main thread.
// No member touches a file: whoever holds the lock only copies plain values.
//
// Exporting off the lock (the editor's drag):
//   1. under the lock, `MidiCapture::copy_take` copies the take's plain
//      records into a `capture::TakeCopy` whose room was made before the lock
//      was taken (`TakeCopy::make_room` with `MidiCapture::take_size`; copy
//      again when the take outgrew it meanwhile);
//   2. after it, `capture::export_take` offers the file exported before
//      while it exists, or builds the file's bytes and writes them;
//   3. a file written anew is handed back under the lock with
//      `MidiCapture::remember_file`.
// Clearing a take (start, reset, a stop that drops it) hands out the file
// exported for it; the caller deletes it with `capture::remove_export` once
// the lock is released. `create_file` does it all in one call for callers
// that own the capture without a lock.

#include "midi.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct TimeSignature {
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
    friend bool operator==(const TimeSignature&, const TimeSignature&) = default;
};

// What the host's transport says about the block being processed.
struct TransportInfo {
    std::optional<double> tempo; // beats per minute
    std::optional<TimeSignature> signature;
};

// One recorded output message and its time in beats after the take's first
// note-on (beat 0).
struct CapturedEvent {
    MidiMessage message;
    double beat = 0.0;
};

struct TempoChange {
    double beat = 0.0;
    double bpm = 120.0;
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
};

namespace capture {

inline constexpr std::string_view NO_MIDI_ERROR = "No MIDI has been captured yet.";
inline constexpr std::string_view FOLDER_ERROR =
    "Could not create the temporary MIDI export folder.";
inline constexpr std::string_view WRITE_ERROR = "Failed to write the captured MIDI file.";

inline constexpr std::uint16_t TICKS_PER_QUARTER = 960;

// One track event while a file is assembled: a MIDI message or a whole meta
// event, at a time in ticks.
struct TimedEvent {
    std::vector<std::uint8_t> bytes;
    double tick = 0.0;
};

// Inserts `event` after every event whose tick is equal to or below its own,
// so events of equal tick keep the order in which they were added.
void add_event(std::vector<TimedEvent>& track, TimedEvent event);

// The body of one MTrk chunk (without "MTrk" and its length): delta times,
// running status between equal channel statuses, SysEx in its F0 form, and
// an end-of-track event when the track has none.
std::vector<std::uint8_t> track_bytes(const std::vector<TimedEvent>& track);

// The bytes a message takes in a file: a channel message (0x80..0xEF) cut to
// the length its status calls for, or a complete SysEx (F0 ... F7). Empty for
// anything else (clock, active sensing, a lone status, a bad data byte), which
// a file must not carry: a stray 0xFF would start a meta event and garble the
// rest of the track.
std::span<const std::uint8_t> file_message_bytes(const MidiMessage& message);

// The outcome of an export: the file's path, or one of the error texts above.
struct ExportResult {
    std::string path;
    std::string error;
    bool written = false; // the file was written now, not offered again
    bool ok() const { return error.empty(); }
};

// How much a copy of a take holds.
struct TakeSize {
    std::size_t events = 0;
    std::size_t tempo_changes = 0;
    std::size_t path = 0; // bytes of the exported file's path
};

// The plain records of a take, copied out of its MidiCapture under the engine
// lock, so that the file is built and written after the lock is released.
struct TakeCopy {
    std::vector<CapturedEvent> events;
    std::vector<TempoChange> tempo_changes;
    std::string last_file; // empty: no file was exported for the take
    double end_beat = 0.0;
    double bpm = 120.0;
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
    std::uint64_t take = 0;

    // Makes room for a take of `size` and a few more blocks of it, so that a
    // take still recording fits when it is copied a moment later.
    void make_room(const TakeSize& size);
    // The whole Standard MIDI File of the take (MidiCapture::midi_file_bytes).
    std::vector<std::uint8_t> midi_file_bytes() const;
};

// "Tonwick_Capture_YYYYMMDD_HHMMSS" in local time; times before the epoch
// give the epoch's stamp.
std::string file_stem(std::int64_t unix_seconds);

// Creates `folder` with its parents and writes `bytes` to a new file named
// from the current local time. The name is never one that exists already (a
// file, folder or link): a taken name moves on to the stem followed by 2, 3,
// ... and ".mid", and the file is created exclusively, so nothing existing is
// followed or replaced.
ExportResult write_midi_file(const std::string& folder, std::span<const std::uint8_t> bytes);
// The same, named from the given time.
ExportResult write_midi_file_at(const std::string& folder, std::span<const std::uint8_t> bytes,
                                std::int64_t unix_seconds);

// The file of a copied take: the error when it holds no events, the file
// exported for it while that is still a regular file, or else the take
// written anew into `folder` (`written` set).
ExportResult export_take(const TakeCopy& take, const std::string& folder);

// Deletes a file an export wrote (nothing for none); a folder put in its
// place is left alone and failures are ignored. Never under the engine lock.
void remove_export(const std::optional<std::string>& path);

} // namespace capture

struct MidiCapture {
    static constexpr std::uint8_t IDLE = 0;
    static constexpr std::uint8_t ARMED = 1;
    static constexpr std::uint8_t RECORDING = 2;
    static constexpr std::uint8_t STOPPED = 3; // stopped with a take

    // Room kept so that ordinary takes never allocate on the audio thread.
    static constexpr std::size_t EVENT_ROOM = 4096;
    static constexpr std::size_t TEMPO_ROOM = 16;

    std::vector<CapturedEvent> events;
    std::vector<TempoChange> tempo_changes;
    std::optional<std::string> last_file; // the file of the last successful export
    std::int64_t start_sample = -1;       // processing-clock position of beat 0; -1 = not started
    std::int64_t length_samples = 0;
    double end_beat = 0.0;
    double bpm = 120.0;
    double beat_position = 0.0; // beat at the end of the last recorded block
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
    std::uint8_t state = IDLE;
    // Counts clears: a file written off the lock belongs to the take it was
    // taken from only while this is unchanged.
    std::uint64_t take = 0;

    MidiCapture();

    // The operations that drop a take answer with the file exported for it
    // (nothing when there is none), which then belongs to no take: the caller
    // deletes it with capture::remove_export once the engine lock is released.

    // Clear, then wait for the first sounding note-on.
    [[nodiscard]] std::optional<std::string> start();
    // True when a take with events remains. A take dropped hands its file out
    // in `left_file`.
    bool stop(std::optional<std::string>& left_file);
    // Clear, then idle; also makes sure the default room is reserved.
    [[nodiscard]] std::optional<std::string> reset();
    // Drops the take; the state is kept.
    [[nodiscard]] std::optional<std::string> clear();
    // Makes room for at least `event_count` events without allocating.
    void reserve(std::size_t event_count);

    // Appends a processed block's output while armed or recording. Inline,
    // for it is asked at every block and mostly nothing is being captured.
    // Whether capture() would do anything with the block: an armed take
    // waits for a note-on, so a block without events passes it by.
    bool takes(const MidiBuffer& output) const {
        return state == RECORDING || (state == ARMED && !output.empty());
    }
    void capture(const MidiBuffer& output, std::int64_t block_start, std::int32_t frames,
                 const TransportInfo& transport, double sample_rate) {
        if (state == ARMED || state == RECORDING)
            capture_block(output, block_start, frames, transport, sample_rate);
    }

    // The whole Standard MIDI File of the take: format 1, a tempo-map track
    // and a note track, 960 ticks per quarter note.
    std::vector<std::uint8_t> midi_file_bytes() const;

    // Under the lock: how much a copy of the take holds.
    capture::TakeSize take_size() const;
    // Under the lock: copies the take into `copy` when its room holds it,
    // allocating nothing, and answers true; false when it has too little room
    // (then nothing is copied).
    bool copy_take(capture::TakeCopy& copy) const;
    // Under the lock, after writing off it: takes the file written for take
    // `written_take` as the take's file, and answers true; `path` is moved in
    // and left holding the text it replaced, so nothing is allocated or freed
    // under the lock. False when the take was cleared meanwhile: the file
    // belongs to no take, and the caller deletes it after the lock.
    bool remember_file(std::string& path, std::uint64_t written_take);

    // Exports the take into `folder`, which the caller chooses (the plug-in
    // its captured-MIDI folder), or hands out the file already written for
    // it. For a caller that owns the capture: it touches files.
    capture::ExportResult create_file(const std::string& folder);

  private:
    // capture while armed or recording.
    void capture_block(const MidiBuffer& output, std::int64_t block_start, std::int32_t frames,
                       const TransportInfo& transport, double sample_rate);
};
