// Internals of the CLAP shell that a host cannot reach on its own: the
// editor's gestures, the state trailer, the standalone's settings request
// and the text helpers.

#include "clap_host.h"
#include "plugin.h"
#include "scratch_home_environment.h" // instances make their data folder under HOME

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

using namespace host;

namespace {

// Drives the plugin through CLAP's own calls while reaching behind them into its Instance. Created
// holds one activated plugin for the length of a test or case; tests take the engine lock to set
// parameters, click page keyboards or arm the capture, and give it back before calling process or
// activate, which work on the same engine. They then inspect the output events or lock again to
// read the state left behind. The later tests need no plugin and check the bypass trailer's bytes,
// parameter ids and names, the values hosts see, and the exchange of settings with the standalone.
struct Created {
    Host host;
    const clap_plugin_t* plugin = nullptr;
    Instance* instance = nullptr;

    Created() {
        plugin = FACTORY.create_plugin(&FACTORY, host.clap(), "com.orrevin.tonwick");
        instance = instance_of(plugin);
        // 48 kHz with blocks of 1 to 512 frames; the blocks run below, of 16 to 64 frames, stay
        // inside that range.
        plugin->activate(plugin, 48000.0, 1, 512);
    }
    // CLAP wants a plugin deactivated before it is destroyed. Both calls come before the host
    // member goes away, so the plugin's host pointer stays valid to the end.
    ~Created() {
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }
};

} // namespace

// The editor frames its changes with gestures; the host gets them in the
// order begin, value, end, all at time 0 and ahead of the block's MIDI.
TEST(Shell, EditorGesturesFrameTheValueAheadOfTheMidi) {
    Created c;
    {
        auto engine = c.instance->shared->lock();
        // The two gestures overlap, so the list holds two begins followed by two ends, and both
        // values have to land between them.
        engine->begin_gesture(param::style);
        engine->begin_gesture(param::regsplit);
        engine->processor.params.set_plain(param::style, 9.0f);
        engine->processor.params.set_plain(param::regsplit, 70.0f);
        engine->end_gesture(param::style);
        engine->end_gesture(param::regsplit);
    }
    InputEvents in;
    // Shares time 0 with the gesture events, so it would show up if the block's MIDI were sent
    // ahead of them.
    in.midi(0, 0xB0, 7, 100); // passes through
    in.midi(10, 0xB0, 7, 90);
    OutputEvents out;
    Block block(64);
    auto process = block.process(64, in, out);
    ASSERT_EQ(c.plugin->process(c.plugin, &process), CLAP_PROCESS_CONTINUE);

    // Type and parameter id of each event in the order sent; MIDI events have no parameter, so
    // they get 0.
    std::vector<std::pair<std::uint16_t, clap_id>> got;
    for (const auto& e : out) {
        if (e.header.type == CLAP_EVENT_MIDI) {
            got.push_back({e.header.type, 0});
        } else if (e.header.type == CLAP_EVENT_PARAM_VALUE) {
            got.push_back({e.header.type, e.as<clap_event_param_value_t>().param_id});
        } else {
            // Whatever is neither MIDI nor a value is taken for a gesture, and the size backs up
            // that reading.
            EXPECT_EQ(e.header.size, sizeof(clap_event_param_gesture_t));
            got.push_back({e.header.type, e.as<clap_event_param_gesture_t>().param_id});
        }
        if (e.header.type != CLAP_EVENT_MIDI) {
            EXPECT_EQ(e.header.time, 0u);
        }
    }
    const clap_id style = host_id("style"), regsplit = host_id("regsplit");
    std::vector<std::pair<std::uint16_t, clap_id>> expected = {
        {CLAP_EVENT_PARAM_GESTURE_BEGIN, style},
        {CLAP_EVENT_PARAM_GESTURE_BEGIN, regsplit},
        {CLAP_EVENT_PARAM_VALUE, style},
        {CLAP_EVENT_PARAM_VALUE, regsplit},
        {CLAP_EVENT_PARAM_GESTURE_END, style},
        {CLAP_EVENT_PARAM_GESTURE_END, regsplit},
        {CLAP_EVENT_MIDI, 0},
        {CLAP_EVENT_MIDI, 0},
    };
    EXPECT_EQ(got, expected);
    // The second MIDI event keeps its own offset of 10; only the parameter events are moved to the
    // block's start.
    EXPECT_EQ(out[7].header.time, 10u);

    // Everything went out once; the list keeps its room for the audio thread.
    auto engine = c.instance->shared->lock();
    EXPECT_TRUE(engine->gestures.empty());
    EXPECT_GE(engine->gestures.capacity(), GESTURE_ROOM);
}

TEST(Shell, GesturesWithoutAnOutputListAreDropped) {
    Created c;
    {
        auto engine = c.instance->shared->lock();
        engine->begin_gesture(param::lock);
        engine->processor.params.set_plain(param::lock, 2.0f);
        engine->end_gesture(param::lock);
        // A list without a push function: calling through it would crash, so report_changes has to
        // notice the null pointer.
        clap_output_events_t no_push{nullptr, nullptr};
        engine->report_changes(&no_push);
        EXPECT_TRUE(engine->gestures.empty());
        // The value counts as reported although nobody received it.
        EXPECT_EQ(engine->reported[param::lock], 2.0f);
    }
    OutputEvents out;
    // The lock lasts only for this statement. Neither the dropped gestures nor the value 2 may
    // turn up late once a working list is given.
    c.instance->shared->lock()->report_changes(out.list());
    EXPECT_TRUE(out.empty());
}

TEST(Shell, ActivationClearsThePageKeyboardsAndTheCapture) {
    Created c;
    // The file the take was exported to goes with it.
    const std::filesystem::path exported = support::scratch_home() / "Tonwick_Capture_x.mid";
    // The temporary stream closes at the end of the statement. Only the file's presence matters,
    // since the test checks that activation deletes it.
    std::ofstream(exported) << "MThd";
    {
        auto engine = c.instance->shared->lock();
        engine->keyboards[0].note_on(c.instance->shared->created, 1, 60, 1.0f);
        engine->keyboards[1].note_on(c.instance->shared->created, 1, 62, 1.0f);
        (void)engine->capture.start(); // nothing exported yet
        engine->capture.last_file = exported.string();
    }
    c.plugin->deactivate(c.plugin);
    // Zero frame limits are accepted as well. Activating again also leaves the plugin in the state
    // that Created's destructor expects.
    ASSERT_TRUE(c.plugin->activate(c.plugin, 44100.0, 0, 0));
    EXPECT_FALSE(std::filesystem::exists(exported));
    auto engine = c.instance->shared->lock();
    // held() answers a mask of channels, so 0 means that no channel holds the key, and pending()
    // lists clicks still waiting for a block.
    for (auto& k : engine->keyboards) {
        EXPECT_TRUE(k.pending().empty());
        for (int key = 0; key < 128; ++key)
            EXPECT_EQ(k.held(key), 0);
    }
    EXPECT_EQ(engine->capture.state, MidiCapture::IDLE);
    EXPECT_EQ(engine->capture.last_file, std::nullopt);
    EXPECT_EQ(engine->processor.sample_rate, 44100.0);
}

// The page keyboards feed the block unless the host bypass or performance
// mode is on; the host bypass also stops the recording.
TEST(Shell, PageKeyboardsAndCaptureFollowBypassAndPerformanceMode) {
    struct Case {
        bool host_bypass, performance;
        bool merged, recorded;
    };
    // Performance mode holds back only the page click: the host's own note is still recorded, so
    // the second row is false, then true. Under the host bypass the same note arrives but is not
    // recorded.
    const Case cases[] = {
        {false, false, true, true},
        {false, true, false, true},
        {true, false, false, false},
    };
    for (const Case& k : cases) {
        Created c;
        {
            auto engine = c.instance->shared->lock();
            engine->host_bypass = k.host_bypass;
            engine->ui.PerformanceMode = k.performance;
            engine->processor.params.set_plain(param::mode, 1.0f);
            // The keyboard counts channels from 1, so channel 2 leaves as status byte 0x91, the
            // note-on looked for below.
            engine->keyboards[1].note_on(c.instance->shared->created, 2, 70, 1.0f);
            (void)engine->capture.start(); // nothing exported
        }
        InputEvents in;
        // An untouched input split stands at 79 of 127, so key 90 lies above it.
        in.note_on(0, 0, 90, 1.0); // above the input split: passes through
        OutputEvents out;
        Block block(64);
        block.playing(true);
        auto process = block.process(64, in, out);
        c.plugin->process(c.plugin, &process);
        bool saw_page_note = false;
        for (const auto& e : out)
            if (e.header.type == CLAP_EVENT_MIDI) {
                auto m = e.as<clap_event_midi_t>();
                saw_page_note |= m.data[0] == 0x91 && m.data[1] == 70;
            }
        EXPECT_EQ(saw_page_note, k.merged) << k.host_bypass << k.performance;
        auto engine = c.instance->shared->lock();
        EXPECT_EQ(!engine->capture.events.empty(), k.recorded) << k.host_bypass << k.performance;
    }
}

// The output keyboard shows what the block sends, whether the host takes
// the output events or not, and whether or not clicks of its own join them.
TEST(Shell, OutputKeyboardFollowsTheBlockWhateverTheHostTakes) {
    // A working list, no list at all, and a list whose push function is null; with and without a
    // click that makes six runs.
    enum class Out { Taken, NoList, NoPush };
    for (const Out how : {Out::Taken, Out::NoList, Out::NoPush}) {
        for (const bool clicked : {false, true}) {
            Created c;
            {
                auto engine = c.instance->shared->lock();
                engine->processor.params.set_plain(param::mode, 1.0f);
                if (clicked) engine->keyboards[1].note_on(c.instance->shared->created, 2, 70, 1.0f);
            }
            Block block(64);
            const auto run = [&](InputEvents& in) {
                OutputEvents out;
                auto process = block.process(64, in, out);
                // A copy, so clearing the push function leaves the block's own list alone. It
                // lives until run returns, which covers the process call.
                clap_output_events_t no_push = *process.out_events;
                no_push.try_push = nullptr;
                if (how == Out::NoList) process.out_events = nullptr;
                if (how == Out::NoPush) process.out_events = &no_push;
                c.plugin->process(c.plugin, &process);
            };
            // Above the input split: the notes pass through as they come.
            InputEvents on;
            on.note_on(0, 0, 90, 1.0);
            on.note_on(10, 3, 92, 1.0);
            run(on);
            {
                auto engine = c.instance->shared->lock();
                const auto& shown = engine->keyboards[1];
                // Bit n stands for channel n counted from 0: the host's channels 0 and 3 give
                // 0x0001 and 0x0008, while the keyboard's channel 2, counted from 1, gives 0x0002.
                EXPECT_EQ(shown.held(90), 0x0001) << int(how) << clicked;
                EXPECT_EQ(shown.held(92), 0x0008) << int(how) << clicked;
                EXPECT_EQ(shown.held(70), clicked ? 0x0002 : 0) << int(how) << clicked;
                // The block has used up the click, so it is not waiting to be sent again.
                EXPECT_TRUE(shown.pending().empty());
            }
            InputEvents off;
            // Only key 90 is released; key 92 has to stay lit through a block that never mentions
            // it.
            off.note_off(5, 0, 90, 0.0);
            run(off);
            auto engine = c.instance->shared->lock();
            EXPECT_EQ(engine->keyboards[1].held(90), 0) << int(how) << clicked;
            EXPECT_EQ(engine->keyboards[1].held(92), 0x0008) << int(how) << clicked;
        }
    }
}

// The take times each event from where its block starts on the engine's
// clock, whatever the sizes of the blocks before it.
TEST(Shell, CaptureTimesEventsFromTheirBlocksStart) {
    Created c;
    {
        auto engine = c.instance->shared->lock();
        engine->processor.params.set_plain(param::mode, 1.0f);
        (void)engine->capture.start(); // nothing exported
    }
    Block block(64);
    block.playing(true, 120.0); // at 48 kHz, a beat every 24000 frames
    // The block sizes differ on purpose, so adding up a fixed size would give wrong times.
    const auto run = [&](std::uint32_t frames, InputEvents& in) {
        OutputEvents out;
        auto process = block.process(frames, in, out);
        c.plugin->process(c.plugin, &process);
    };
    InputEvents none, first, second, third;
    // These 40 frames move the engine's clock but not the take, whose beat 0 is the first note.
    run(40, none); // an armed take waits for its first note
    first.note_on(5, 0, 90, 1.0);
    run(64, first);
    second.note_off(8, 0, 90, 0.0);
    run(32, second);
    third.note_on(4, 0, 91, 1.0);
    run(16, third);
    auto engine = c.instance->shared->lock();
    const auto& events = engine->capture.events;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_DOUBLE_EQ(events[0].beat, 0.0);
    // From frame 5 of a 64-frame block to frame 8 of the next is 59 + 8 = 67 frames, at 24000 to
    // the beat.
    EXPECT_NEAR(events[1].beat, (64 - 5 + 8) / 24000.0, 1e-12);
    // The 32-frame block in between counts in full: 59 + 32 + 4 = 95 frames.
    EXPECT_NEAR(events[2].beat, (64 - 5 + 32 + 4) / 24000.0, 1e-12);
    // The start is kept on the engine's clock: 40 frames of waiting plus the note's offset of 5.
    EXPECT_EQ(engine->capture.start_sample, 40 + 5);
    // The length runs to the end of the last block rather than to the last event: 59 + 32 + 16 =
    // 107 frames.
    EXPECT_EQ(engine->capture.length_samples, 64 - 5 + 32 + 16);
}

TEST(Shell, BypassTrailerLayout) {
    auto off = bypass_trailer(false);
    const std::uint8_t expected[60] = {0,   0,   0,   0,   0,   0,   0,   0,   'J', 'U', 'C', 'E',
                                       'P', 'r', 'i', 'v', 'a', 't', 'e', 'D', 'a', 't', 'a', 0,
                                       1,   1,   'B', 'y', 'p', 'a', 's', 's', 0,   1,   1,   3,
                                       0,   29,  0,   0,   0,   0,   0,   0,   0,   'J', 'U', 'C',
                                       'E', 'P', 'r', 'i', 'v', 'a', 't', 'e', 'D', 'a', 't', 'a'};
    EXPECT_EQ(std::memcmp(off.data(), expected, 60), 0);
    // Byte 35 carries the answer: 3 for off in the table above, 2 for on.
    EXPECT_EQ(bypass_trailer(true)[35], 2);

    // The prefix shifts every trailer byte by its own length, six for "<doc/>", so the reader has
    // to find the trailer from the end of the data.
    auto blob = [](std::string prefix, bool on) {
        std::vector<std::uint8_t> b(prefix.begin(), prefix.end());
        auto t = bypass_trailer(on);
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    EXPECT_TRUE(trailer_bypass(blob("<doc/>", true)));
    EXPECT_FALSE(trailer_bypass(blob("<doc/>", false)));
    EXPECT_TRUE(trailer_bypass(bypass_trailer(true)));

    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    // Damage to one byte of an "on" trailer.
    const Case damaged[] = {
        {"marker", 59, 'x'},          {"size too large", 37, 200},   {"size below 7", 37, 6},
        {"first length byte", 33, 2}, {"second length byte", 34, 0}, {"value", 35, 3},
        {"property name", 26, 'b'},
    };
    // Each round starts from a fresh trailer that reads as on, so a false can only come from the
    // one changed byte. A value of 3 is a proper off; the other changes make the trailer
    // unreadable, which also answers off.
    for (const Case& d : damaged) {
        auto t = bypass_trailer(true);
        t[d.at] = d.value;
        EXPECT_FALSE(trailer_bypass(t)) << d.what;
    }
    // Only the first "Bypass" counts; the name's NUL is not looked at.
    auto t = bypass_trailer(true);
    // Byte 32 is the NUL right after the six letters of the name at 26 to 31.
    t[32] = 'z';
    EXPECT_TRUE(trailer_bypass(t));
    // Input shorter than a trailer, down to none at all, answers off.
    std::vector<std::uint8_t> too_short(22, 0);
    EXPECT_FALSE(trailer_bypass(too_short));
    EXPECT_FALSE(trailer_bypass({}));
}

TEST(Shell, HostIdsAndChoiceNames) {
    struct Case {
        const char* id;
        clap_id host;
    };
    // The ids follow a hash that multiplies by 31 and adds each character: "mode" is ((109 * 31 +
    // 111) * 31 + 100) * 31 + 101 = 3357091. For "bypass" the sum is 2920836328, and dropping bit
    // 31 leaves 773352680. Hosts store these ids with their automation, so they must not change.
    const Case cases[] = {
        {"mode", 3357091}, {"lock", 3327275}, {"bypass", 773352680}, {"style", 109780401}};
    for (const Case& c : cases)
        EXPECT_EQ(host_id(c.id), c.host) << c.id;
    // Long ids wrap and lose bit 31.
    EXPECT_LT(host_id("strumhold"), 0x80000000u);
    EXPECT_EQ(row_of_host_id(host_id("strumhold")), param::strumhold);
    // The bypass has a host id but no row among the engine's parameters, so callers must handle an
    // empty result.
    EXPECT_FALSE(row_of_host_id(BYPASS_ID).has_value());

    const std::pair<std::size_t, std::size_t> counted[] = {
        {param::mode, 2},    {param::style, 16},   {param::qroot, 12},
        {param::qscale, 16}, {param::strumdir, 4}, {param::lock, 3}};
    // Counting over all rows also proves that no parameter outside the table has names.
    std::size_t with_names = 0;
    for (std::size_t row = 0; row < PARAM_COUNT; ++row)
        with_names += !choice_names(row).empty();
    EXPECT_EQ(with_names, 6u);
    for (auto [row, n] : counted) {
        EXPECT_EQ(choice_names(row).size(), n);
        // The number of steps and the number of names are kept in separate places and have to
        // agree, or a host could pick a step without a name.
        EXPECT_EQ(PARAM_SPECS[row].kind.count, n);
    }
    // Names are indexed by the plain value from 0, so these two catch a list that has the right
    // length but the wrong order.
    EXPECT_EQ(choice_names(param::style)[13], "Piano Ballad (Tenths)");
    EXPECT_EQ(choice_names(param::qscale)[14], "Diminished (Whole-Half)");
}

TEST(Shell, SwitchesCrossAsZeroOrOne) {
    Params params;
    // The host sees a switch rounded: 0.7 crosses as 1 and 0.3 as 0, while the stored value keeps
    // its fraction.
    params.set_normalized(param::expand, 0.7f);
    EXPECT_EQ(params.raw(param::expand), 0.7f); // the engine keeps it
    EXPECT_EQ(host_value(params, param::expand), 1.0);
    params.set_normalized(param::expand, 0.3f);
    EXPECT_EQ(host_value(params, param::expand), 0.0);
    params.set_plain(param::style, 4.0f);
    // A choice crosses as its plain index, whereas the split key below crosses as a fraction of
    // 127.
    EXPECT_EQ(host_value(params, param::style), 4.0);
    EXPECT_FLOAT_EQ(host_value(params, param::insplit), 79.0f / 127.0f);
}

// The standalone application answers settings requests through its own
// host extension; other hosts give no reply.
TEST(Shell, AudioMidiSettingsRequest) {
    struct Standalone {
        clap_host_t host{};
        clap_host_standalone_t ext{};
        std::size_t reported = 0;
        std::string fill;
        int calls = 0;
        std::vector<std::size_t> capacities;
    } s;
    s.host.host_data = &s;
    // Captureless lambdas turn into the plain function pointers CLAP needs, so the state travels
    // through host_data.
    s.host.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
        auto* self = static_cast<Standalone*>(h->host_data);
        return std::strcmp(id, TONWICK_EXT_STANDALONE) == 0 ? &self->ext : nullptr;
    };
    s.ext.audio_midi_settings = [](const clap_host_t* h, const char*, char* reply,
                                   std::size_t capacity) {
        auto* self = static_cast<Standalone*>(h->host_data);
        ++self->calls;
        self->capacities.push_back(capacity);
        // Copies no more than fits but reports the full size, which tells the caller how much room
        // to bring next time.
        std::size_t n = std::min(self->fill.size(), capacity);
        std::memcpy(reply, self->fill.data(), n);
        return self->reported;
    };
    HostPtr host{&s.host};
    EXPECT_TRUE(host.is_standalone());

    // A long reply: asked again with room for all of it.
    s.fill = std::string(70000 - 1, 'a') + '\0';
    s.reported = 70000;
    auto reply = host.audio_midi_settings("{\"get\":1}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 69999u);
    EXPECT_EQ(s.capacities, (std::vector<std::size_t>{65536, 70000}));

    // A full first buffer without a NUL is taken whole.
    s.calls = 0;
    s.fill = std::string(65536, 'b');
    // The reported size equals the capacity, so everything has arrived and no second call is made.
    s.reported = 65536;
    reply = host.audio_midi_settings("{}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 65536u);
    EXPECT_EQ(s.calls, 1);

    // Invalid UTF-8 is replaced; a NUL inside the request is refused unsent.
    s.fill = std::string("ok\xFF", 3) + '\0';
    s.reported = 4;
    // The byte FF cannot occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(host.audio_midi_settings("{}"), "ok\xEF\xBF\xBD");
    s.calls = 0;
    // The explicit length keeps the NUL and the "b" in the request; without it the view would end
    // after "a".
    EXPECT_FALSE(host.audio_midi_settings(std::string_view("a\0b", 3)).has_value());
    EXPECT_EQ(s.calls, 0);

    // The extension is still offered but its function is null, which gives no reply instead of a
    // call through null.
    s.ext.audio_midi_settings = nullptr;
    EXPECT_FALSE(host.audio_midi_settings("{}").has_value());
    Host daw;
    HostPtr other{daw.clap()};
    EXPECT_FALSE(other.is_standalone());
    EXPECT_FALSE(other.audio_midi_settings("{}").has_value());
    // A HostPtr without a host answers as well, with false.
    EXPECT_FALSE(HostPtr{}.is_standalone());
}
