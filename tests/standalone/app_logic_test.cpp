// The application's rules that need no window: size limits, stored
// positions, placement, host extension ids, the check run's schedule and
// lines, the extension's reply contract and the slot that refuses re-entry.

#include "app_logic.h"
#include "settings_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

using namespace app;

TEST(MainWindow, SizeLimitsKeepTheEditorsAspect) {
    const SizeLimits l = size_limits(920, 664);
    EXPECT_DOUBLE_EQ(l.min_width, 690);
    EXPECT_DOUBLE_EQ(l.min_height, 498);
    EXPECT_DOUBLE_EQ(l.max_width, 1840);
    EXPECT_DOUBLE_EQ(l.max_height, 1328);
    EXPECT_DOUBLE_EQ(l.aspect, 920.0 / 664.0);
    // The keyboards hidden: another ratio, the same width range.
    const SizeLimits k = size_limits(920, 760);
    EXPECT_DOUBLE_EQ(k.min_height, 690.0 * 760 / 920);
    EXPECT_DOUBLE_EQ(k.max_height, 1840.0 * 760 / 920);
    // No size at all has no ratio: the default one stands in.
    EXPECT_DOUBLE_EQ(size_limits(0, 664).min_height, 498);
}

TEST(MainWindow, StoredCoordinatesRoundHalvesAwayFromZeroAndSaturate) {
    struct Case {
        double in;
        std::int32_t out;
    };
    for (const Case& c : {Case{100.5, 101}, Case{-0.5, -1}, Case{100.4, 100}, Case{-100.5, -101},
                          Case{0, 0}, Case{1e12, std::numeric_limits<std::int32_t>::max()},
                          Case{-1e12, std::numeric_limits<std::int32_t>::min()},
                          Case{std::numeric_limits<double>::quiet_NaN(), 0}})
        EXPECT_EQ(stored_coordinate(c.in), c.out) << c.in;
    EXPECT_EQ(editor_dimension(919.5), 920u);
    EXPECT_EQ(editor_dimension(-3), 0u);
    EXPECT_EQ(editor_dimension(1e12), std::numeric_limits<std::uint32_t>::max());
}

TEST(MainWindow, PlacementNeedsBothCoordinatesAndAVisibleTopEdge) {
    const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    const auto at = [&](std::optional<std::string> x, std::optional<std::string> y) {
        return placement(x, y, 920, monitors);
    };
    EXPECT_EQ(at("100", "50"), (Point{100, 50}));
    EXPECT_EQ(at("2000", "900"), (Point{2000, 900})); // on the second monitor
    EXPECT_EQ(at("100", std::nullopt), std::nullopt); // windowX without windowY: centred
    EXPECT_EQ(at(std::nullopt, "50"), std::nullopt);
    EXPECT_EQ(at("5000", "50"), std::nullopt);      // right of every monitor
    EXPECT_EQ(at("100", "-40"), std::nullopt);      // top edge above the screens
    EXPECT_EQ(at("100", "1100"), std::nullopt);     // below the first monitor
    EXPECT_EQ(at("-900", "10"), (Point{-900, 10})); // mostly off the left, its top edge still shows
    EXPECT_EQ(at("-920", "10"), std::nullopt);
    EXPECT_EQ(at("abc", "50"), (Point{0, 50})); // text that is no number reads 0
    // windowY counts from the first monitor's top.
    EXPECT_EQ(placement("10", "20", 920, {{0, 100, 800, 600}}), (Point{10, 120}));
    EXPECT_EQ(stored_position(10, 120, {{0, 100, 800, 600}}), (Point{10, 20}));
    EXPECT_EQ(stored_position(100.5, -0.5, {}), (Point{101, -1}));
}

TEST(HostTables, ExtensionIdsMatchOnlyWhole) {
    EXPECT_EQ(host_extension("clap.gui"), HostExtension::Gui);
    EXPECT_EQ(host_extension("clap.params"), HostExtension::Params);
    EXPECT_EQ(host_extension("clap.timer-support"), HostExtension::TimerSupport);
    EXPECT_EQ(host_extension("com.orrevin.tonwick.standalone/1"), HostExtension::Standalone);
    for (const char* id : {"clap.gui ", "clap.param", "com.orrevin.tonwick.standalone/2",
                           "com.orrevin.tonwick.standalone", "clap.state", "", "CLAP.GUI"})
        EXPECT_EQ(host_extension(id), HostExtension::Unknown) << id;
    EXPECT_EQ(host_extension(nullptr), HostExtension::Unknown);
}

// The contract of the extension's call: the length plus 1 whatever the
// capacity, the text only when it fits with its NUL.
TEST(HostTables, TheSettingsReplyIsWrittenOnlyWhenItFits) {
    const std::string reply_text = R"({"a":1})"; // 7 bytes
    int answered = 0;
    auto answer = [&](const nlohmann::json&) {
        ++answered;
        return nlohmann::json::parse(reply_text);
    };
    struct Case {
        bool buffer;
        std::size_t capacity;
        bool written;
    };
    for (const Case& c : {Case{true, 0, false}, Case{false, 64, false}, Case{true, 7, false},
                          Case{true, 8, true}}) {
        SettingsCall call;
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(call(R"({"cmd":"state"})", c.buffer ? buffer : nullptr, c.capacity, answer), 8u);
        EXPECT_EQ(std::string(buffer, 8) == reply_text + '\0', c.written) << c.capacity;
        if (!c.written && c.buffer) {
            EXPECT_EQ(buffer[0], 'x');
        }
    }
}

TEST(CheckRun, TheScheduleCountsTicks) {
    for (std::uint32_t t = 0; t < 200; ++t) {
        const CheckAction expected = t == 40    ? CheckAction::RunTestScript
                                     : t == 60  ? CheckAction::RequestSettings
                                     : t == 100 ? CheckAction::Report
                                     : t == 140 ? CheckAction::Exit
                                                : CheckAction::Nothing;
        EXPECT_EQ(check_action(t), expected) << t;
    }
}

TEST(CheckRun, TestVariablesCountOnlyInACheckRunAndAsText) {
    EXPECT_FALSE(check_environment(nullptr, "in", "out", "js").on);
    const CheckEnvironment env = check_environment("", "peer:keys", "\xff\xfe", "go()");
    EXPECT_TRUE(env.on); // present, even empty
    EXPECT_EQ(env.midi_in, "peer:keys");
    EXPECT_EQ(env.midi_out, std::nullopt); // not UTF-8: the stored choice stays
    EXPECT_EQ(env.script, "go()");

    audio::DeviceConfig stored;
    stored.midi_inputs = {"a", "b"};
    stored.midi_output = "synth";
    const audio::DeviceConfig setup = check_setup(stored, env);
    EXPECT_EQ(setup.midi_inputs, std::vector<std::string>{"peer:keys"});
    EXPECT_EQ(setup.midi_output, "synth");
    EXPECT_EQ(check_setup(stored, CheckEnvironment{}), stored);
}

TEST(CheckRun, LinesPrintNamesInDebugForm) {
    EXPECT_EQ(debug_list({}), "[]");
    EXPECT_EQ(debug_list({"peer:keys", "a \"b\"\\c"}), R"(["peer:keys", "a \"b\"\\c"])");
    EXPECT_EQ(debug_text("tab\there\nnl\x01"), R"("tab\there\nnl\u{1}")");
    EXPECT_EQ(debug_text("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \xef\xbf\xbd\"");
    EXPECT_EQ(rate_text(48000), "48000");
    EXPECT_EQ(rate_text(44100.5), "44100.5");

    audio::DeviceConfig setup;
    setup.output = "system";
    setup.rate = 48000;
    setup.buffer = 512;
    setup.midi_inputs = {"peer:keys"};
    setup.midi_output = "peer:synth";
    EXPECT_EQ(opened_lines({"peer:keys"}, {"peer:synth", "x"}, setup),
              (std::vector<std::string>{R"(MIDI inputs available: ["peer:keys"])",
                                        R"(MIDI outputs available: ["peer:synth", "x"])",
                                        R"(opened: inputs ["peer:keys"], output "peer:synth")"}));
    EXPECT_EQ(report_lines(setup, 920, 760, std::make_pair(920, 760)),
              (std::vector<std::string>{
                  "audio output: system at 48000 Hz, buffer 512",
                  R"(MIDI inputs enabled: ["peer:keys"]; MIDI output: "peer:synth")",
                  "window content: 920x760", "editor view: 920x760"}));
    EXPECT_EQ(report_lines(setup, 920, 664, std::nullopt).size(), 3u);
}

TEST(AppSlot, AnEntryWhileAnotherHoldsItOrBeforeItIsFilledGetsNothing) {
    Slot<int> slot;
    EXPECT_FALSE(slot.take()); // empty before start-up installs the value
    int value = 7;
    slot.install(&value);
    {
        auto outer = slot.take();
        ASSERT_TRUE(outer);
        EXPECT_EQ(*outer, 7);
        EXPECT_FALSE(slot.take()); // re-entrant
        outer.release();
        auto again = slot.take(); // released before calling out: entries work again
        EXPECT_TRUE(again);
    }
    EXPECT_TRUE(slot.take());
    EXPECT_FALSE(slot.busy());
}

} // namespace
