// Tonwick in qtractor, Debian's package, as a user meets it: a session that
// holds Tonwick's state opens unmodified, the session manager's save signal
// (SIGUSR1) saves it and qtractor goes on, and quitting asks nothing. A
// session qtractor itself must call modified shows that the title and the
// quit question are seen at all.

#include "qtractor_fixture.h"

#include "clap_host.h"

#include <gtest/gtest.h>

#include <sys/time.h>

namespace {

using namespace qtractor_test;

// What a session keeps of one Tonwick: the state blob and the parameters as
// qtractor lists them.
struct Kept {
    std::vector<std::uint8_t> state;
    std::vector<SessionParam> params;
};

// Tonwick with the given parameter values (by text id; choices as indices,
// the rest normalised), set as automation sets them, saved as a host saves it.
Kept tonwick_with(const std::vector<std::pair<std::string_view, double>>& values) {
    Kept kept;
    const host::Library library(TONWICK_PLUGIN_PATH);
    const host::Host host;
    host::Plugin plugin(library, host);
    if (!plugin.activate(48000.0, 1, 512)) return kept;
    host::InputEvents in;
    for (const auto& [id, value] : values) {
        std::uint32_t h = 0;
        for (char c : id)
            h = h * 31u + static_cast<unsigned char>(c);
        in.param(0, h & 0x7FFFFFFFu, value);
    }
    host::OutputEvents out;
    host::Block block(512);
    plugin.process(block, 512, in, out);
    for (const clap_param_info_t& info : plugin.param_infos()) {
        double value = 0.0;
        plugin.params->get_value(plugin.plugin, info.id, &value);
        kept.params.push_back({static_cast<std::uint32_t>(kept.params.size()), info.name, value});
    }
    kept.state = plugin.save().value_or(std::vector<std::uint8_t>{});
    return kept;
}

// The session file's modification time set far back, so that a save shows.
void age(const fs::path& file) {
    const timeval long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    utimes(file.c_str(), long_ago);
}
bool rewritten(const fs::path& file) {
    struct stat s {};
    return stat(file.c_str(), &s) == 0 && s.st_mtime != 1'000'000'000 &&
           read_file(file).find("</session>") != std::string::npos;
}

// Quits and expects qtractor to end at once, asking nothing.
void expect_quits_without_asking(Qtractor& q, Qtractor::QuitBy how) {
    const Qtractor::Quit quit = q.quit(how);
    if (quit.asked) q.snapshot("asked-on-quit");
    EXPECT_FALSE(quit.asked) << q.report();
    EXPECT_EQ(quit.status, 0) << q.report();
}

const std::vector<std::pair<std::string_view, double>> NON_DEFAULT = {
    {"style", 5.0},      {"insplit", 0.5},   {"intrans", 0.0}, {"buffer", 0.75},  {"limrange", 0.0},
    {"strum", 0.3},      {"strumdir", 2.0},  {"lock", 1.0},    {"qroot", 7.0},    {"qscale", 3.0},
    {"regsplit", 0.4},   {"maxhigh", 0.2},   {"expand", 0.0},  {"ininvert", 1.0}, {"mode", 1.0},
    {"strumshape", 0.8}, {"strumtilt", 0.1}, {"ksstart", 0.9},
};

} // namespace

// A session made with Tonwick set away from every default, opened, saved by
// the signal a session manager sends, quit; then the file qtractor wrote
// opened once more.
TEST_F(QtractorSuite, ASessionWithTonwickOpensUnmodifiedSavesOnSignalAndQuitsWithoutAQuestion) {
    const Kept kept = tonwick_with(NON_DEFAULT);
    ASSERT_FALSE(kept.state.empty());
    ASSERT_EQ(kept.params.size(), 27u);
    const fs::path session = write_session("tonwick", kept.state, kept.params);

    {
        Qtractor q(session);
        ASSERT_TRUE(q.open()) << q.report();
        q.snapshot("opened");
        EXPECT_TRUE(q.stays_unmodified(2s)) << q.report();

        age(session);
        q.signal(SIGUSR1);
        EXPECT_TRUE(wait_until([&] { return rewritten(session); }, STEP_LIMIT)) << q.report();
        EXPECT_TRUE(q.running());
        EXPECT_TRUE(q.stays_unmodified(500ms)) << q.report();
        q.snapshot("saved-on-signal");

        expect_quits_without_asking(q, Qtractor::QuitBy::signal);
    }

    // The session as qtractor wrote it (its own parameter texts, its own
    // wrapping of the state) opens unmodified too.
    const std::string written = read_file(session);
    EXPECT_NE(written.find("<config key=\"state\">"), std::string::npos);
    {
        Qtractor q(session);
        ASSERT_TRUE(q.open()) << q.report();
        EXPECT_TRUE(q.stays_unmodified(2s)) << q.report();
        // Looking at Tonwick's settings changes nothing either.
        auto main = q.window([&](const std::string& t) { return q.is_main_title(t); });
        ASSERT_TRUE(main);
        screen().click(*main, PLUGIN_ENTRY.x, PLUGIN_ENTRY.y, 2);
        auto tonwick = q.wait_window(
            [](const std::string& t) { return t.rfind("Tonwick - Track 1", 0) == 0; }, STEP_LIMIT);
        ASSERT_TRUE(tonwick) << q.report();
        q.snapshot("reopened-with-tonwick");
        screen().close(*tonwick);
        EXPECT_TRUE(q.stays_unmodified(500ms)) << q.report();
        expect_quits_without_asking(q, Qtractor::QuitBy::closing);
    }
}

// The checks above can fail: a session recorded at another sample rate is
// one qtractor itself calls modified, and quitting it asks to save.
TEST_F(QtractorSuite, AModifiedSessionShowsInTheTitleAndQuittingAsks) {
    const Kept kept = tonwick_with(NON_DEFAULT);
    const fs::path session = write_session("other-rate", kept.state, kept.params, SAMPLE_RATE / 2);
    Qtractor q(session);
    ASSERT_TRUE(q.open()) << q.report();
    EXPECT_TRUE(wait_until([&] { return q.modified() == true; }, STEP_LIMIT)) << q.report();
    EXPECT_FALSE(q.stays_unmodified(200ms));

    for (auto how : {Qtractor::QuitBy::signal, Qtractor::QuitBy::closing}) {
        const Qtractor::Quit quit = q.quit(how);
        EXPECT_TRUE(quit.asked) << q.report();
        EXPECT_EQ(quit.status, std::nullopt);
        if (how == Qtractor::QuitBy::signal) {
            q.snapshot("quit-question");
            // No: qtractor goes on, its session as it was.
            auto question = q.window(Qtractor::is_quit_question);
            ASSERT_TRUE(question);
            screen().close(*question);
            ASSERT_TRUE(
                wait_until([&] { return !q.window(Qtractor::is_quit_question); }, STEP_LIMIT));
        }
    }
}
