// The error and drag logs and the process-wide fault hook.

#include "guard.h"
#include "log.h"
#include "scratch_home.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Exercises the error and drag logs against real files under a scratch home, together with the two
// sources of fault lines in the error log: the terminate hook and the guarded callback barrier. A
// test writes through the log functions, reads the file back with lines(), and usually strips the
// leading time so that the rest can be compared exactly. Where a link, a pipe or a full file has
// to be in place first, the test makes the log folder itself. Tests that count lines start from a
// missing or freshly removed file, so the count is their own.
class LogTest : public ::testing::Test {
  protected:
    fs::path logs() const { return home / "Library" / "Logs"; }
    // A missing file leaves the stream failed, so the loop never runs and the result is empty. The
    // barrier test relies on this to show that nothing was logged.
    std::vector<std::string> lines(const char* file) const {
        std::ifstream in(logs() / file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    harness::ScratchHome scratch; // without Logs: the log waits for the folder
    // Initialised from scratch, so it has to stay declared after it: members are built in
    // declaration order.
    fs::path home = scratch.path();
};

// "<ms> <rest>" with ms a plausible wall-clock time.
std::string after_time(const std::string& line, std::int64_t before, std::int64_t after) {
    // Only the first space splits, so "1700 2.0.1 first" gives 1700 and "2.0.1 first", and later
    // spaces stay in the text.
    auto space = line.find(' ');
    EXPECT_NE(space, std::string::npos);
    std::int64_t ms = std::stoll(line.substr(0, space));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    return line.substr(space + 1);
}

} // namespace

TEST_F(LogTest, CreatesAPrivateFolderAndAppendsTimedLines) {
    auto before = logs::detail::now_ms();
    logs::error_log("first");
    logs::error_log("two\nlines");
    logs::drag_log("drag started with /x.mid (event type 1)");
    auto after = logs::detail::now_ms();

    auto errors = lines("Tonwick-errors.log");
    // Two messages make three lines: a newline inside a message is written as it is, and only the
    // first line of a message carries the time and version.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(after_time(errors[0], before, after), "2.0.1 first");
    EXPECT_EQ(after_time(errors[1], before, after), "2.0.1 two");
    EXPECT_EQ(errors[2], "lines");
    auto drags = lines("Tonwick-drag.log");
    ASSERT_EQ(drags.size(), 1u);
    // Drag lines carry the time but no version, unlike error lines.
    EXPECT_EQ(after_time(drags[0], before, after), "drag started with /x.mid (event type 1)");
    // The mask drops the set-id and sticky bits, leaving owner-only access to compare. The log
    // made this folder itself.
    EXPECT_EQ(fs::status(logs()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LogTest, NeverFollowsALinkOrOpensAnythingButAFile) {
    fs::create_directories(logs());
    fs::path target = home / "elsewhere.txt";
    std::ofstream(target) << "untouched\n";
    fs::create_symlink(target, logs() / "Tonwick-errors.log");
    // Asserted, because without the FIFO the drag log would simply find no file and the pipe case
    // would go untested.
    ASSERT_EQ(mkfifo((logs() / "Tonwick-drag.log").c_str(), 0600), 0);
    logs::error_log("through a link");
    logs::drag_log("into a pipe"); // would block forever on a FIFO without a reader
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "untouched\n");
}

TEST_F(LogTest, StartsANewFilePastItsLimit) {
    fs::create_directories(logs());
    {
        // The inner scope closes the stream, so every byte is on disk before error_log looks at
        // the file.
        std::ofstream full(logs() / "Tonwick-errors.log");
        // Exactly the limit, not one byte over: a file of this size already counts as full.
        full << std::string(logs::MAX_LOG_BYTES, 'x');
    }
    logs::error_log("fresh");
    auto errors = lines("Tonwick-errors.log");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("2.0.1 fresh"), std::string::npos);
    // The old file moves aside whole, and its unchanged size shows that the new line was not added
    // to it first.
    EXPECT_EQ(fs::file_size(logs() / "Tonwick-errors.log.1"), logs::MAX_LOG_BYTES);
}

TEST_F(LogTest, UnsetOrEmptyHomeMeansTmp) {
    // Unset and empty are separate cases, since getenv gives null for one and an empty string for
    // the other.
    unsetenv("HOME");
    EXPECT_EQ(logs::detail::log_path("Tonwick-errors.log"), "/tmp/Library/Logs/Tonwick-errors.log");
    setenv("HOME", "", 1);
    EXPECT_EQ(logs::detail::log_path("Tonwick-drag.log"), "/tmp/Library/Logs/Tonwick-drag.log");
}

TEST(LogText, ThreadNamesAreQuoted) {
    using logs::detail::debug_quoted;
    // The surrounding quotes are part of the result, so one character comes back as three.
    EXPECT_EQ(debug_quoted("?"), "\"?\"");
    EXPECT_EQ(debug_quoted("audio \"rt\""), "\"audio \\\"rt\\\"\"");
    EXPECT_EQ(debug_quoted("a\\b\n"), "\"a\\\\b\\n\"");
    // A control character without a short escape is written as its code in braces, without
    // padding.
    EXPECT_EQ(debug_quoted(std::string("\x01", 1)), "\"\\u{1}\"");
}

// A fault that nobody catches is written with its thread's name before the
// process goes down the way it would have without the hook.
TEST_F(LogTest, TheFaultHookLogsBeforeThePreviousHandler) {
    fs::create_directories(logs());
    // The statement runs in a child process, so the hook and the crash stay out of this one, while
    // the log file remains on disk to be read here. The empty pattern accepts any stderr output.
    EXPECT_DEATH(
        {
            logs::install_panic_log();
            logs::install_panic_log(); // a second instance installs nothing more
            std::thread worker([] {
                pthread_setname_np(pthread_self(), "voicing");
                // An exception that leaves a thread's function calls std::terminate on that same
                // thread, which is how the hook can find the name set just above.
                throw std::runtime_error("boom");
            });
            worker.join();
        },
        "");
    auto errors = lines("Tonwick-errors.log");
    ASSERT_EQ(errors.size(), 1u);
    auto space = errors[0].find(' ');
    EXPECT_EQ(errors[0].substr(space + 1),
              "2.0.1 panic on thread \"voicing\": uncaught exception of type "
              "std::runtime_error: boom");

    fs::remove(logs() / "Tonwick-errors.log");
    // The hook was installed only in the first child, so this child installs it again.
    EXPECT_DEATH(
        {
            logs::install_panic_log();
            std::thread worker([] {
                // An empty thread name is logged as "?".
                pthread_setname_np(pthread_self(), "");
                std::terminate();
            });
            worker.join();
        },
        "");
    errors = lines("Tonwick-errors.log");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("panic on thread \"?\": terminate called without an active exception"),
              std::string::npos)
        << errors[0];
}

// A barrier stops every kind of fault, answers its fallback and leaves one
// line in the hook's form naming the thread and the callback; a fault an
// inner barrier stopped is not seen, or logged, again by an outer one.
TEST_F(LogTest, ABarrierLogsEachFaultItStopsOnce) {
    fs::create_directories(logs());
    // The name is logged quoted and escaped. Unescaped it has 11 characters, within the 15 that
    // glibc accepts.
    const std::string thread = "2.0.1 panic on thread \"barrier \\\"t\\\"\": caught in ";
    struct Case {
        const char* name;
        std::function<int()> body;
        int answer;
        std::string line; // after the time; empty when nothing is logged
    };
    // The throwing bodies spell out their int result, because a lambda without a return statement
    // yields void and would not fit the std::function. In the last case the outer barrier sees an
    // ordinary return of 5, so its own -1 is not used.
    const Case cases[] = {
        {"an answer", [] { return 7; }, 7, ""},
        {"a standard exception", []() -> int { throw std::runtime_error("boom"); }, -1,
         thread + "test_callback: exception of type std::runtime_error: boom"},
        {"anything else thrown", []() -> int { throw 42; }, -1,
         thread + "test_callback: exception of type int"},
        {"a fault stopped inside",
         [] {
             return fault::guarded("inner_callback", 5,
                                   []() -> int { throw std::logic_error("deep"); });
         },
         5, thread + "inner_callback: exception of type std::logic_error: deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(logs() / "Tonwick-errors.log");
        // No case expects 0, so an answer that was never written shows up.
        int answer = 0;
        // A thread per case keeps the odd name off the test's own thread, and the join makes the
        // answer visible before it is read.
        std::thread worker([&] {
            pthread_setname_np(pthread_self(), "barrier \"t\"");
            answer = fault::guarded("test_callback", -1, c.body);
        });
        worker.join();
        EXPECT_EQ(answer, c.answer);
        auto errors = lines("Tonwick-errors.log");
        if (c.line.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].substr(errors[0].find(' ') + 1), c.line);
        }
    }

    // A callback without an answer is stopped the same way.
    fs::remove(logs() / "Tonwick-errors.log");
    bool ran = false;
    fault::guarded("void_callback", [&] {
        ran = true;
        throw std::runtime_error("late");
    });
    EXPECT_TRUE(ran);
    auto errors = lines("Tonwick-errors.log");
    ASSERT_EQ(errors.size(), 1u);
    // This barrier ran on the test's own thread, whose name is not set here, so only the text
    // after the name is compared.
    EXPECT_NE(
        errors[0].find(": caught in void_callback: exception of type std::runtime_error: late"),
        std::string::npos)
        << errors[0];
}
