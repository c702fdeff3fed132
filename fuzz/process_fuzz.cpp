// The processing call with arbitrary events and parameter values, and the
// host calls that come between blocks. Nothing faults (a caught fault counts:
// it would turn the instance into a pass-through), every block answers that
// processing continues and writes silence, and its output is what a host
// accepts: MIDI and parameter events of the right size, inside the block and
// in time order, with values inside their ranges.
//
// Input: a header, then commands until the bytes run out (see run below).
//   header:  flags (bit 0 standalone host, bit 1 the host's output list fills
//            up after `room` events), room, rate choice, max frames (u16)
//   0 note on / 1 note off:  channel, key, velocity, time (u16)
//   2 MIDI:                  three bytes, time (u16)
//   3 parameter value:       which (index into the parameter list; beyond it
//                            a raw u32 id follows), how (0 normalised byte,
//                            1 raw double, 2 minimum, 3 maximum), value, time
//   4 other event:           type, space, size, time
//   5 process:               frames (u16), flags (bit 0 raw times: unsorted
//                            and beyond the block; bit 1 transport; bit 2
//                            playing; bit 3 tempo; bit 4 time signature),
//                            tempo byte, numerator, denominator
//   6 parameter flush with the pending events
//   7 state saved and loaded back
//   8 deactivate and activate again (rate choice)
//   9 reset
//  10 the host reads every parameter value and its text
//  11 stop and start processing
//  12 a state document loaded: parameter texts, keyswitch layout and learned
//     controllers taken from the bytes (see load_document)

#include "fuzz_plugin.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

using fuzz::fail;
using host::EventSlot;

constexpr std::array<double, 8> RATES = {44100.0,  48000.0, 96000.0, 22050.0,
                                         192000.0, 8000.0,  88200.0, 384000.0};
constexpr std::size_t MAX_EVENTS = 512;

struct Session {
    fuzz::Plugin& plugin;
    std::uint32_t max_frames;
    host::OutputEvents& out;
    host::Block audio{max_frames};
    host::InputEvents pending{};

    EventSlot header_only(std::uint16_t type, std::uint32_t size, std::uint32_t time) {
        EventSlot e;
        std::memset(&e, 0, sizeof e);
        e.header = {size, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
        return e;
    }

    void add(const EventSlot& e) {
        if (pending.size() < MAX_EVENTS) pending.add(e);
    }

    void note(fuzz::Input& in, std::uint16_t type) {
        EventSlot e = header_only(type, sizeof(clap_event_note_t), 0);
        e.note.note_id = -1;
        e.note.port_index = 0;
        // Mostly real channels and keys, sometimes the wildcards and beyond.
        constexpr std::array<std::int16_t, 8> ODD = {-1, -2, 16, 128, 255, 1000, 32767, -32768};
        const std::uint8_t channel = in.u8(), key = in.u8();
        e.note.channel = channel < 248 ? channel % 16 : ODD[channel % 8];
        e.note.key = key < 248 ? key % 128 : ODD[key % 8];
        e.note.velocity = in.u8() / 127.0;
        e.header.time = in.u16();
        add(e);
    }

    void midi(fuzz::Input& in) {
        EventSlot e = header_only(CLAP_EVENT_MIDI, sizeof(clap_event_midi_t), 0);
        e.midi.port_index = 0;
        for (auto& b : e.midi.data)
            b = in.u8();
        e.header.time = in.u16();
        add(e);
    }

    void param_value(fuzz::Input& in) {
        EventSlot e = header_only(CLAP_EVENT_PARAM_VALUE, sizeof(clap_event_param_value_t), 0);
        const auto& infos = plugin.infos();
        const std::uint8_t which = in.u8();
        fuzz::ParamInfo info{which < infos.size() ? infos[which].id : in.u32(), 0.0, 1.0};
        if (which < infos.size()) info = infos[which];
        e.param.param_id = info.id;
        e.param.note_id = -1;
        e.param.port_index = -1;
        e.param.channel = -1;
        e.param.key = -1;
        switch (in.u8() % 4) {
        case 0:
            e.param.value = info.min + (info.max - info.min) * (in.u8() / 255.0);
            break;
        case 1:
            e.param.value = in.f64();
            break;
        case 2:
            e.param.value = info.min;
            break;
        default:
            e.param.value = info.max;
            break;
        }
        e.header.time = in.u16();
        add(e);
    }

    void other(fuzz::Input& in) {
        EventSlot e;
        std::memset(&e, in.u8(), sizeof e);
        e.header.type = in.u8() % 16;
        e.header.space_id = in.u8() % 4 == 0 ? 1 : CLAP_CORE_EVENT_SPACE_ID;
        e.header.size = std::min<std::uint32_t>(in.u8(), sizeof e);
        e.header.time = in.u16();
        add(e);
    }

    void process(fuzz::Input& in) {
        const std::uint32_t frames = in.u16() % max_frames + 1;
        const std::uint8_t flags = in.u8();
        clap_event_transport_t transport{};
        transport.header = {sizeof transport, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
        transport.flags = (flags & 4 ? CLAP_TRANSPORT_IS_PLAYING : 0) |
                          (flags & 8 ? CLAP_TRANSPORT_HAS_TEMPO : 0) |
                          (flags & 16 ? CLAP_TRANSPORT_HAS_TIME_SIGNATURE : 0);
        transport.tempo = 20.0 + in.u8() * 2.0;
        transport.tsig_num = in.u8();
        transport.tsig_denom = in.u8();

        host::InputEvents events = std::move(pending);
        pending.clear();
        if (!(flags & 1)) {
            // What a well-behaved host sends: times inside the block, sorted.
            for (std::size_t i = 0; i < events.size(); ++i)
                events[i].header.time %= frames;
            events.sort_by_time();
        }
        audio.fill(1.0f);
        audio.transport = transport;
        audio.has_transport = flags & 2;
        out.clear();
        if (plugin.process(audio, frames, events, out) != CLAP_PROCESS_CONTINUE)
            fail("processing did not continue");
        plugin.check_not_failed();
        for (std::uint32_t i = 0; i < frames; ++i)
            if (audio.left()[i] != 0.0f || audio.right()[i] != 0.0f)
                fail("the audio output is not silent");
        fuzz::check_output(plugin, out, frames);
    }

    // A state document such as a host hands back from an older session: some
    // parameters with odd texts, a keyswitch layout and learned controllers,
    // so that the controllers that follow in the input drive what they learned.
    void load_document(fuzz::Input& in) {
        static constexpr const char* TEXTS[] = {"0.0", "1.0",  "0.5", "-3",    "2e9",
                                                "nan", "0.25", "",    "1e-400"};
        static constexpr const char* EXTRA_TARGETS[] = {"locktop", "lockbottom", "nothing"};
        std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<TonwickState";
        for (int n = in.u8() % 6; n > 0; --n) {
            const std::uint8_t row = in.u8() % PARAM_COUNT, how = in.u8();
            doc += " " + std::string(PARAM_SPECS[row].id) + "=\"";
            doc += how < 128 ? std::to_string(how / 127.0) : TEXTS[how % std::size(TEXTS)];
            doc += "\"";
        }
        doc += " StateVersion=\"2\" StyleCount=\"16\">\r\n  <KeyswitchLayout count=\"";
        doc += std::to_string(static_cast<std::int8_t>(in.u8())) + "\" styles=\"";
        for (int n = in.u8() % 14; n > 0; --n)
            doc += std::to_string(static_cast<std::int8_t>(in.u8())) + (n > 1 ? "," : "");
        doc += "\"/>\r\n";
        for (int n = in.u8() % 5; n > 0; --n) {
            const std::uint8_t cc = in.u8(), target = in.u8();
            doc +=
                "  <MidiLink cc=\"" + std::to_string(cc < 200 ? cc % 128 : cc * 7) + "\" param=\"";
            doc += target < 200 ? std::string(PARAM_SPECS[target % PARAM_COUNT].id)
                                : EXTRA_TARGETS[target % std::size(EXTRA_TARGETS)];
            doc += "\"/>\r\n";
        }
        doc += "</TonwickState>\r\n";
        const auto* text = reinterpret_cast<const std::uint8_t*>(doc.c_str());
        const std::vector<std::uint8_t> blob(text, text + doc.size() + 1); // with its NUL
        if (!plugin.load(blob, 4096)) fail("a readable stream was refused");
    }

    void flush() {
        out.clear();
        plugin.params->flush(plugin.plugin, pending.list(), out.list());
        pending.clear();
        plugin.check_not_failed();
        fuzz::check_output(plugin, out, 1);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.u8();
    const std::uint8_t room = in.u8();
    double rate = RATES[in.u8() % RATES.size()];
    const std::uint32_t max_frames = in.u16() % 4096 + 1;

    host::Host host(flags & 1);
    fuzz::Plugin plugin(host);
    plugin.activate_or_fail(rate, max_frames);
    Session session{plugin, max_frames, fuzz::output_list()};
    // The host's output list fills up after `room` events, as a host's queue
    // can.
    if (flags & 2) session.out.limit(room);

    // Bounded, so that one input never runs for long.
    for (int command = 0; command < 2000 && !in.done(); ++command) {
        switch (in.u8() % 13) {
        case 0:
            session.note(in, CLAP_EVENT_NOTE_ON);
            break;
        case 1:
            session.note(in, CLAP_EVENT_NOTE_OFF);
            break;
        case 2:
            session.midi(in);
            break;
        case 3:
            session.param_value(in);
            break;
        case 4:
            session.other(in);
            break;
        case 5:
            session.process(in);
            break;
        case 6:
            session.flush();
            break;
        case 7: {
            const auto blob = plugin.saved();
            if (!plugin.load(blob, 4096)) fail("the plug-in refused its own state");
            break;
        }
        case 8:
            rate = RATES[in.u8() % RATES.size()];
            plugin.deactivate();
            plugin.activate_or_fail(rate, max_frames);
            break;
        case 9:
            plugin.plugin->reset(plugin.plugin);
            break;
        case 10:
            plugin.check_values();
            break;
        case 11:
            plugin.plugin->stop_processing(plugin.plugin);
            if (!plugin.plugin->start_processing(plugin.plugin)) fail("start_processing failed");
            break;
        default:
            session.load_document(in);
            break;
        }
    }
    // Whatever is still pending goes through one last block.
    fuzz::Input last(nullptr, 0);
    session.process(last);
    return 0;
}
