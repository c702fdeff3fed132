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

// Tonwick's editor as qtractor shows it: the program qtractor started for it,
// that program's WebKit processes, and qtractor's window holding its view.
struct Shown {
    pid_t program = -1;
    std::vector<pid_t> web_processes;
    Window window = 0;
};

bool is_tonwick_window(const std::string& title) {
    return title.rfind("Tonwick - Track 1", 0) == 0;
}

std::vector<Process> editor_programs(Qtractor& q) {
    std::vector<Process> found;
    for (const Process& p : children_of(q.pid()))
        if (p.program == "tonwick-editor") found.push_back(p);
    return found;
}

// The times the plug-in logged its editor's page drawn, in ms, in order.
std::vector<long> drawn_figures() {
    static constexpr std::string_view SAID = "editor open → page drawn: ";
    std::vector<long> figures;
    const std::string log = read_file(QtractorSuite::plugin_log());
    for (auto at = log.find(SAID); at != std::string::npos; at = log.find(SAID, at + 1))
        figures.push_back(std::atol(log.c_str() + at + SAID.size()));
    return figures;
}

// Waits for the editor that `open` opens: one editor program, a child of
// qtractor; a new window of qtractor's that holds the program's view at the
// window's own size; the page drawn (as the plug-in logs it) and showing
// more than a background. Snapshot `name`.
std::optional<Shown> expect_editor_opens(Qtractor& q, const std::string& name,
                                         const std::function<void()>& open) {
    EXPECT_FALSE(q.window(is_tonwick_window)) << name << ": a window of Tonwick's already";
    const std::size_t drawn_before = drawn_figures().size();
    const auto started = std::chrono::steady_clock::now();
    open();
    Shown shown;
    const bool up = wait_until(
        [&] {
            const auto programs = editor_programs(q);
            if (programs.size() != 1 || programs[0].zombie) return false;
            shown.program = programs[0].pid;
            for (const auto& [id, title] : QtractorSuite::screen().windows_of(q.pid()))
                if (is_tonwick_window(title) &&
                    !QtractorSuite::screen().inner_windows_of(id, shown.program).empty())
                    shown.window = id;
            return shown.window != 0 && drawn_figures().size() > drawn_before;
        },
        STEP_LIMIT);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    q.snapshot(name);
    EXPECT_TRUE(up) << name << ": " << editor_programs(q).size() << " editor programs"
                    << q.report();
    if (!up) return std::nullopt;
    const long drawn = drawn_figures().back();
    std::printf("%s: open → page drawn %ld ms (as the plug-in logs it), %lld ms from the "
                "click until seen here\n",
                name.c_str(), drawn, static_cast<long long>(waited));
    ::testing::Test::RecordProperty(name + "_drawn_ms", static_cast<int>(drawn));

    for (const Process& p : children_of(shown.program))
        if (p.program.rfind("WebKit", 0) == 0) shown.web_processes.push_back(p.pid);
    EXPECT_FALSE(shown.web_processes.empty()) << name;

    qtractor_test::Screen& screen = QtractorSuite::screen();
    const qtractor_test::Screen::Look window = screen.look(shown.window);
    const auto inner = screen.inner_windows_of(shown.window, shown.program);
    const qtractor_test::Screen::Look view = screen.look(inner.front());
    EXPECT_GE(window.width, 400) << name;
    EXPECT_GE(window.height, 300) << name;
    EXPECT_EQ(view.width, window.width) << name;
    EXPECT_EQ(view.height, window.height) << name;
    // The page: text, knobs and keys, not a background alone.
    EXPECT_GT(view.colours, 50u) << name;
    return shown;
}

// The editor's program and its WebKit processes have ended.
void expect_nothing_left(const Shown& shown, const std::string& name) {
    EXPECT_TRUE(wait_until(
        [&] { return std::none_of(shown.web_processes.begin(), shown.web_processes.end(), runs); },
        STEP_LIMIT))
        << name << ": a WebKit process of the editor's is left";
    EXPECT_FALSE(runs(shown.program)) << name;
}

// Closes the editor's window as a window manager does: the window goes, the
// program ends and is reaped (no zombie under qtractor), and its WebKit
// processes end with it.
void expect_editor_closes(Qtractor& q, const Shown& shown, const std::string& name) {
    QtractorSuite::screen().close(shown.window);
    EXPECT_TRUE(wait_until(
        [&] {
            return !q.window(is_tonwick_window) && editor_programs(q).empty() &&
                   !runs(shown.program);
        },
        STEP_LIMIT))
        << name << ": " << editor_programs(q).size() << " editor programs" << q.report();
    expect_nothing_left(shown, name);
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

// Tonwick's own editor in qtractor (Debian's package links GTK 2, where an
// editor that loaded GTK 3 into the host could never be offered), opened as
// a user opens it: by a double click with qtractor's "open the plug-in's
// editor" setting on, then by the plug-in menu's "Edit". With the editor
// open the session stays unmodified, and the session manager's save signal
// saves it and qtractor goes on (WebKit's JavaScript engine, were it in
// qtractor's process, would take that signal). Closing the editor, and
// quitting with another one open, leave no program or WebKit process behind,
// and quitting asks nothing.
TEST_F(QtractorSuite, TonwicksEditorOpensInsideQtractorSurvivesTheSaveSignalAndLeavesNothing) {
    write_settings(/*open_editor=*/true);
    const Kept kept = tonwick_with(NON_DEFAULT);
    const fs::path session = write_session("editor", kept.state, kept.params);
    Qtractor q(session);
    ASSERT_TRUE(q.open()) << q.report();
    auto main = q.window([&](const std::string& t) { return q.is_main_title(t); });
    ASSERT_TRUE(main);
    // qtractor keeps no editor open with a session (only where it stood):
    // with its setting on, the session opens unmodified and without one.
    EXPECT_TRUE(q.stays_unmodified(500ms)) << q.report();
    EXPECT_TRUE(editor_programs(q).empty()) << "an editor program before any editor was opened";

    const auto first = expect_editor_opens(q, "editor-by-double-click", [&] {
        screen().click(*main, PLUGIN_ENTRY.x, PLUGIN_ENTRY.y, 2);
    });
    ASSERT_TRUE(first);
    EXPECT_TRUE(q.stays_unmodified(1s)) << q.report();

    age(session);
    q.signal(SIGUSR1);
    EXPECT_TRUE(wait_until([&] { return rewritten(session); }, STEP_LIMIT)) << q.report();
    EXPECT_TRUE(q.stays_unmodified(1s)) << q.report();
    ASSERT_TRUE(q.running()) << q.report();
    EXPECT_TRUE(runs(first->program));
    q.snapshot("editor-saved-on-signal");
    expect_editor_closes(q, *first, "editor-by-double-click");

    const auto second = expect_editor_opens(q, "editor-by-menu", [&] {
        screen().click(*main, PLUGIN_ENTRY.x, PLUGIN_ENTRY.y, 1, 3);
        if (auto menu =
                q.wait_window([](const std::string& t) { return t == "Qtractor"; }, STEP_LIMIT))
            screen().type_key(*menu, XK_e);
    });
    ASSERT_TRUE(second);
    EXPECT_NE(second->program, first->program);
    EXPECT_TRUE(q.stays_unmodified(500ms)) << q.report();

    // Quitting with the editor open ends its program too.
    expect_quits_without_asking(q, Qtractor::QuitBy::closing);
    expect_nothing_left(*first, "after quitting");
    expect_nothing_left(*second, "after quitting");
}
