// The processing call: one block of host events in, voiced MIDI and the
// pending parameter changes out, silence on the audio output. Runs on the
// host's audio thread under the engine lock and allocates nothing.

#include "plugin.h"

#include "guard.h"
#include "log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>

namespace {

// A message as the one word it is held in (its bytes, the length last), and
// back: how host MIDI is read and written a word at a time.
static_assert(std::is_trivially_copyable_v<MidiMessage> &&
              sizeof(MidiMessage) == sizeof(std::uint32_t));
inline std::uint32_t word_of(const MidiMessage& message) {
    std::uint32_t word;
    std::memcpy(&word, static_cast<const void*>(&message), sizeof word);
    return word;
}
inline MidiMessage message_of_word(std::uint32_t word) {
    MidiMessage message;
    std::memcpy(static_cast<void*>(&message), &word, sizeof message);
    return message;
}

constexpr std::string_view ENGINE_FAILED =
    "the MIDI engine failed; MIDI now passes through unchanged (remove and re-insert the plugin)";

// Room kept free in the input buffer for the page keyboard's queue, so that
// a block never outgrows the buffers reserved at creation.
constexpr std::size_t HOST_INPUT_ROOM = EVENT_BUFFER_ROOM - keyboard::PENDING_RESERVED;

// Bytes of a MIDI message with this status; 0 for a data byte.
std::size_t midi_length(std::uint8_t status) {
    if (status < 0x80) return 0;
    if (status < 0xC0) return 3;
    if (status < 0xE0) return 2;
    if (status < 0xF0) return 3;
    if (status == 0xF1 || status == 0xF3) return 2;
    if (status == 0xF2) return 3;
    return 1;
}

std::uint8_t velocity_7bit(double v) {
    // Rounded half away from zero, into 0..127 (NaN gives 0), without a call
    // into the maths library for every note: the fraction above the whole
    // part is exact for these values.
    const double scaled = v * 127.0;
    if (!(scaled > 0.0)) return 0;
    if (scaled >= 127.0) return 127;
    const auto whole = static_cast<std::uint8_t>(scaled);
    return scaled - whole >= 0.5 ? static_cast<std::uint8_t>(whole + 1) : whole;
}

void apply_param_value(Engine& engine, const clap_event_param_value_t& event) {
    // A host that sends infinity or NaN has nothing to say about the value.
    if (!std::isfinite(event.value)) return;
    if (event.param_id == BYPASS_ID) {
        engine.host_bypass = event.value >= 0.5;
        return;
    }
    auto row = row_of_host_id(event.param_id);
    if (!row) return;
    const ParamSpec& spec = PARAM_SPECS[*row];
    double x = event.value;
    // Hosts see choices as plain indices.
    if (spec.kind.tag == ParamKind::Tag::Choice) x /= static_cast<double>(spec.kind.count - 1);
    Params& params = engine.processor.params;
    params.set_normalized(*row, static_cast<float>(x));
    // A host change is never echoed back to the host.
    engine.reported[*row] = static_cast<float>(host_value(params, *row));
    engine.reported_at_changes = Engine::UNREPORTED;
}

void pass_through(const clap_process_t& process) {
    const clap_input_events_t* in = process.in_events;
    const clap_output_events_t* out = process.out_events;
    if (in == nullptr || out == nullptr || in->size == nullptr || in->get == nullptr ||
        out->try_push == nullptr)
        return;
    std::uint32_t size = in->size(in);
    for (std::uint32_t i = 0; i < size; ++i) {
        const clap_event_header_t* event = in->get(in, i);
        if (event == nullptr || event->space_id != CLAP_CORE_EVENT_SPACE_ID) continue;
        if (event->type == CLAP_EVENT_NOTE_ON || event->type == CLAP_EVENT_NOTE_OFF ||
            event->type == CLAP_EVENT_MIDI)
            out->try_push(out, event);
    }
}

void write_silence(const clap_process_t& process) {
    const clap_audio_buffer_t* const buffers = process.audio_outputs;
    if (buffers == nullptr) return;
    // Read once: the stores below could otherwise be taken to change them.
    const std::uint32_t count = process.audio_outputs_count;
    const std::size_t bytes = sizeof(float) * process.frames_count;
    // Every non-NULL channel of every buffer that has channels and a 32-bit
    // channel list, walked by pointer.
    for (const clap_audio_buffer_t *b = buffers, *const end = buffers + count; b != end; ++b) {
        float* const* channel = b->data32;
        const std::uint32_t channels = b->channel_count;
        if (channel == nullptr || channels == 0) continue;
        for (float* const* const last = channel + channels; channel != last; ++channel)
            if (float* const samples = *channel; samples != nullptr) std::memset(samples, 0, bytes);
    }
}

// The host's tempo and time signature, for the capture.
TransportInfo transport_info(const clap_event_transport_t* t) {
    TransportInfo transport;
    if (t == nullptr) return transport;
    if (t->flags & CLAP_TRANSPORT_HAS_TEMPO) transport.tempo = t->tempo;
    if (t->flags & CLAP_TRANSPORT_HAS_TIME_SIGNATURE)
        transport.signature = TimeSignature{t->tsig_num, t->tsig_denom};
    return transport;
}

// Pushes the block's MIDI to the host's list `out`, if it takes events;
// `shown`, when given, is the page keyboard that shows the output, and
// follows each event as it goes out (or the block, where none goes out).
void push_midi_output(const MidiBuffer& output, std::uint32_t frames,
                      const clap_output_events_t* out, keyboard::KeyboardState* shown) {
    if (output.empty()) return;
    if (out == nullptr || out->try_push == nullptr) {
        if (shown != nullptr) shown->follow_stream(output);
        return;
    }
    std::int64_t last = frames == 0 ? 0 : static_cast<std::int64_t>(frames) - 1;
    // One event filled in for each message: the host copies it as it is
    // pushed, so only the time and the bytes change between messages.
    clap_event_midi_t event{};
    event.header = {sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
    event.port_index = 0;
    // The message's three bytes and the padding byte after them are written
    // as one word, the message's last byte, its length, masked off: the
    // padding goes out as 0, as it always has.
    static_assert(offsetof(clap_event_midi_t, data) + sizeof(std::uint32_t) <=
                  sizeof(clap_event_midi_t));
    constexpr std::uint32_t BYTES_ONLY =
        std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
    unsigned char* const data =
        reinterpret_cast<unsigned char*>(&event) + offsetof(clap_event_midi_t, data);
    const auto push_all = [&](auto in_block, auto follow) {
        for (const MidiEvent& e : output) {
            if constexpr (decltype(follow)::value) shown->follow(e.message);
            std::int64_t time = e.offset;
            if constexpr (!decltype(in_block)::value) {
                if (time < 1) time = 0;
                if (time > last) time = last;
            }
            event.header.time = static_cast<std::uint32_t>(time);
            // The bytes past the message's length go out as 0, as the message
            // holds them (each way of making one sees to that).
            const std::uint32_t word = word_of(e.message) & BYTES_ONLY;
            std::memcpy(data, &word, sizeof word);
            out->try_push(out, &event.header);
        }
    };
    // The events are in time order, so when the first and the last lie in
    // the block, as they mostly do, every one does and none needs its time
    // brought in (a step per event of a loop that costs a dozen).
    const bool in_block = output.begin()->offset >= 0 && (output.end() - 1)->offset <= last;
    const auto push_following = [&](auto follow) {
        if (in_block)
            push_all(std::true_type{}, follow);
        else
            push_all(std::false_type{}, follow);
    };
    if (shown == nullptr)
        push_following(std::false_type{});
    else
        push_following(std::true_type{});
}

void process_block(Instance& instance, const clap_process_t& process) {
    Shared& shared = *instance.shared;
    const Shared::ScopedGuard guard(shared);
    Engine& engine = guard.engine;
    const std::uint32_t frames = process.frames_count;

    MidiBuffer& input = engine.input_buffer;
    input.clear();
    if (process.in_events != nullptr) read_input_events(engine, process.in_events, &input, frames);

    std::uint8_t playing = 2;
    if (const clap_event_transport_t* t = process.transport)
        playing = (t->flags & CLAP_TRANSPORT_IS_PLAYING) ? 1 : 0;
    const bool bypass = engine.host_bypass;
    const bool page_keyboards = !bypass && !engine.ui.PerformanceMode;

    if (page_keyboards) engine.keyboards[0].process(input, frames, shared.created);

    MidiBuffer& output = engine.output_buffer;
    if (bypass) {
        engine.processor.bypass_block_into(input, output);
    } else {
        engine.processor.process_block_into(input, frames, playing, output);
    }
    // The output keyboard follows the output as it goes to the host, unless
    // its queued clicks are added first (it follows the block then).
    keyboard::KeyboardState* const shown =
        page_keyboards && !engine.keyboards[1].add_clicks(output, frames, shared.created)
            ? &engine.keyboards[1]
            : nullptr;
    // (The transport is read only for a block the capture takes.)
    if (!bypass && engine.capture.takes(output))
        // The block moved the clock on by its frames: its start is read back
        // rather than kept across the engine's work.
        engine.capture.capture(output,
                               static_cast<std::int64_t>(engine.processor.sample_clock - frames),
                               static_cast<std::int32_t>(frames), transport_info(process.transport),
                               engine.processor.sample_rate);

    // Output events go out in time order: the parameter changes sit at
    // time 0, so they precede the MIDI.
    if (process.out_events != nullptr) engine.report_changes(process.out_events);
    push_midi_output(output, frames, process.out_events, shown);
}

} // namespace

namespace {

// The three data bytes of a host MIDI event and the byte of padding after
// them, read in one piece (little-endian machines only; the event is whole:
// its size was checked).
[[gnu::always_inline]] inline std::uint32_t midi_word(const clap_event_midi_t& midi) {
    std::uint32_t word;
    static_assert(offsetof(clap_event_midi_t, data) + sizeof word <= sizeof(clap_event_midi_t));
    std::memcpy(&word,
                reinterpret_cast<const unsigned char*>(&midi) + offsetof(clap_event_midi_t, data),
                sizeof word);
    return word;
}

// The three-byte message of such a word, its length taking the place of
// the padding.
[[gnu::always_inline]] inline MidiMessage three_byte_message(std::uint32_t word) {
    return message_of_word((word & 0xFFFFFFu) | 3u << 24);
}

// The engine's message for a host MIDI event (of that type); nothing for an
// unusable one. In line: host events are mostly read through here.
[[gnu::always_inline]] inline std::optional<MidiMessage>
midi_message_of(const clap_event_header_t& event) {
    if (event.size < sizeof(clap_event_midi_t)) return std::nullopt;
    const auto& midi = reinterpret_cast<const clap_event_midi_t&>(event);
    if constexpr (std::endian::native == std::endian::little) {
        // Mostly a note, a controller or a key's pressure, 0x80 to 0xBF, with
        // both data bytes below 0x80: told by one test of the three bytes.
        if (const std::uint32_t word = midi_word(midi); (word & 0x8080C0u) == 0x80u)
            return three_byte_message(word);
    }
    std::size_t length = midi_length(midi.data[0]);
    // The other three-byte messages.
    if (length == 3) {
        if constexpr (std::endian::native == std::endian::little) {
            const std::uint32_t word = midi_word(midi);
            if ((word & 0x808000u) != 0) return std::nullopt;
            return three_byte_message(word);
        }
        if (((midi.data[1] | midi.data[2]) & 0x80) != 0) return std::nullopt;
        return MidiMessage(midi.data[0], midi.data[1], midi.data[2]);
    }
    if (length == 0) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k)
        if (midi.data[k] >= 0x80) return std::nullopt;
    return MidiMessage(std::span<const std::uint8_t>(midi.data, length));
}

// The engine's message for a host note event as one word, its four bytes
// as a MidiMessage holds them; 0 (no message is empty) for any other event
// or an unusable one. Out of line, and a plain word for an answer: the
// reading of the MIDI events, the common case, keeps its registers.
[[gnu::noinline]] std::uint32_t note_word_of(const clap_event_header_t& event) {
    if (event.type != CLAP_EVENT_NOTE_ON && event.type != CLAP_EVENT_NOTE_OFF) return 0;
    if (event.size < sizeof(clap_event_note_t)) return 0;
    const auto& note = reinterpret_cast<const clap_event_note_t&>(event);
    if (note.key < 0 || note.key > 127 || note.channel < 0 || note.channel > 15) return 0;
    std::uint8_t v = velocity_7bit(note.velocity);
    auto key = static_cast<std::uint8_t>(note.key);
    // (What MidiMessage::note_on and note_off make of the channel's number,
    // the key and the velocity, all in range here, without a call.)
    const bool on = event.type == CLAP_EVENT_NOTE_ON;
    return word_of(MidiMessage(static_cast<std::uint8_t>((on ? 0x90 : 0x80) + note.channel), key,
                               on && v < 1 ? 1 : v));
}

std::size_t triage_index(const MidiMessage& m) {
    return static_cast<std::size_t>(m.data_bytes[0] & 0x0F) * 128 + (m.data_bytes[1] & 0x7F);
}

enum Rank : std::size_t { NOTE_OFF, NOTE_ON_ENDED_IN_BLOCK, OTHER, RANKS };

// What a message is worth when the room runs short: a note-off ends a note
// that would otherwise hang, a note-on whose note-off follows in the block is
// a whole note, the rest can be lost without harm. Taken in block order, from
// counts that start with every note-off of the block ahead.
Rank rank_of(EventTriage& triage, const MidiMessage& m) {
    if (!processor::is_note_event(m)) return OTHER;
    const std::size_t i = triage_index(m);
    if (processor::is_note_off(m)) {
        if (triage.offs_ahead[i] > 0) --triage.offs_ahead[i];
        if (triage.kept_open[i] > 0) --triage.kept_open[i];
        return NOTE_OFF;
    }
    if (triage.offs_ahead[i] > triage.kept_open[i]) {
        ++triage.kept_open[i];
        return NOTE_ON_ENDED_IN_BLOCK;
    }
    return OTHER;
}

} // namespace

namespace {

// The reading of a list that holds `size` events, at least one. Kept out of
// line, so that an empty list costs its caller no more than the test.
[[gnu::noinline]] void read_events(Engine& engine, const clap_input_events_t* in_events,
                                   std::uint32_t size, MidiBuffer* input, std::uint32_t frames) {
    const std::uint32_t last = frames == 0 ? 0 : frames - 1;
    // Beyond the room reserved at creation an event would allocate on the
    // audio thread.
    const std::size_t room =
        input == nullptr ? 0
                         : (input->size() < HOST_INPUT_ROOM ? HOST_INPUT_ROOM - input->size() : 0);

    // Hands each message, with its time, to `take`; with `apply` set the
    // parameter events take effect on the way, as they come.
    auto read = [&](bool apply, auto&& take) {
        for (std::uint32_t i = 0; i < size; ++i) {
            const clap_event_header_t* event = in_events->get(in_events, i);
            if (event == nullptr) continue;
            const auto time = [&] {
                return static_cast<std::int32_t>(event->time < last ? event->time : last);
            };
            // Most events are core MIDI events: the space and the type, side
            // by side, are asked in one piece first.
            static_assert(offsetof(clap_event_header_t, type) ==
                          offsetof(clap_event_header_t, space_id) + sizeof(std::uint16_t));
            std::uint32_t space_and_type;
            std::memcpy(&space_and_type,
                        reinterpret_cast<const unsigned char*>(event) +
                            offsetof(clap_event_header_t, space_id),
                        sizeof space_and_type);
            constexpr std::uint32_t CORE_MIDI =
                std::endian::native == std::endian::little
                    ? CLAP_CORE_EVENT_SPACE_ID | std::uint32_t{CLAP_EVENT_MIDI} << 16
                    : std::uint32_t{CLAP_CORE_EVENT_SPACE_ID} << 16 | CLAP_EVENT_MIDI;
            if (space_and_type == CORE_MIDI) {
                if (auto message = midi_message_of(*event)) take(*message, time());
            } else if (event->space_id != CLAP_CORE_EVENT_SPACE_ID) {
                continue;
            } else if (event->type == CLAP_EVENT_PARAM_VALUE) {
                if (apply && event->size >= sizeof(clap_event_param_value_t))
                    apply_param_value(engine,
                                      *reinterpret_cast<const clap_event_param_value_t*>(event));
            } else if (const std::uint32_t word = note_word_of(*event); word != 0) {
                take(message_of_word(word), time());
            }
        }
    };
    auto add = [&](const MidiMessage& m, std::int32_t time) { input->add(m, time); };
    auto each_message = [&](auto&& take) { read(false, take); };

    // A block that fits the room, as blocks do, is read in one pass.
    if (input != nullptr && size <= room) {
        read(true, add);
        return;
    }

    // Otherwise the messages are counted first.
    std::size_t messages = 0;
    read(true, [&](const MidiMessage&, std::int32_t) { ++messages; });
    if (input == nullptr || messages == 0) return;
    if (messages <= room) {
        each_message(add);
        return;
    }

    // More than the room holds: no note may be left hanging for want of its
    // note-off, so note-offs are kept first, then whole notes, then the rest,
    // each in block order.
    EventTriage& triage = engine.triage;
    auto count_note_offs = [&] {
        triage.offs_ahead.fill(0);
        triage.kept_open.fill(0);
        each_message([&](const MidiMessage& m, std::int32_t) {
            if (processor::is_note_off(m)) ++triage.offs_ahead[triage_index(m)];
        });
    };
    count_note_offs();
    std::array<std::size_t, RANKS> quota{};
    each_message([&](const MidiMessage& m, std::int32_t) { ++quota[rank_of(triage, m)]; });
    std::size_t left = room;
    for (std::size_t& q : quota) {
        q = std::min(q, left);
        left -= q;
    }
    count_note_offs();
    each_message([&](const MidiMessage& m, std::int32_t time) {
        std::size_t& q = quota[rank_of(triage, m)];
        if (q == 0) return;
        --q;
        add(m, time);
    });
}

} // namespace

void read_input_events(Engine& engine, const clap_input_events_t* in_events, MidiBuffer* input,
                       std::uint32_t frames) {
    if (in_events == nullptr || in_events->size == nullptr || in_events->get == nullptr) return;
    const std::uint32_t size = in_events->size(in_events);
    // Most blocks bring no events: the reading is not even entered then.
    if (size != 0) read_events(engine, in_events, size, input, frames);
}

extern "C" clap_process_status plugin_process(const clap_plugin_t* plugin,
                                              const clap_process_t* process) {
    Instance* instance = instance_of(plugin);
    if (instance == nullptr || process == nullptr) return CLAP_PROCESS_CONTINUE;
    if (instance->failed.load(std::memory_order_acquire)) {
        fault::guarded("plugin_process", [&] { pass_through(*process); });
        return CLAP_PROCESS_CONTINUE;
    }
    const bool ran = fault::guarded("plugin_process", false, [&] {
        process_block(*instance, *process);
        return true;
    });
    // The silence is written once the engine lock is let go: where the lock
    // is taken and let go with atomic operations (a system without the
    // process-wide barrier), they would otherwise wait for all of its stores
    // to land.
    write_silence(*process);
    if (!ran) {
        // The lock was released on the way out; the engine stays as the
        // fault left it, usable by the editor and the other extensions.
        instance->failed.store(true, std::memory_order_release);
        logs::error_log(ENGINE_FAILED);
    }
    return CLAP_PROCESS_CONTINUE;
}
