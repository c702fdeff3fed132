// The error and drag logs and the process-wide fault hook.

#include "log.h"
#include "scratch_home.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
  protected:
    fs::path logs() const { return home / "Library" / "Logs"; }
    std::vector<std::string> lines(const char* file) const {
        std::ifstream in(logs() / file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    harness::ScratchHome scratch; // without Logs: the log waits for the folder
    fs::path home = scratch.path();
};

// "<ms> <rest>" with ms a plausible wall-clock time.
std::string after_time(const std::string& line, std::int64_t before, std::int64_t after) {
    auto space = line.find(' ');
    EXPECT_NE(space, std::string::npos);
    std::int64_t ms = std::stoll(line.substr(0, space));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    return line.substr(space + 1);
}

} // namespace

TEST_F(LogTest, AppendsTimedLinesOnlyWhenTheFolderExists) {
    editor::error_log("lost: no Logs folder");
    EXPECT_FALSE(fs::exists(logs()));

    fs::create_directories(logs());
    auto before = editor::log_detail::now_ms();
    editor::error_log("first");
    editor::error_log("two\nlines");
    editor::drag_log("drag started with /x.mid (event type 1)");
    auto after = editor::log_detail::now_ms();

    auto errors = lines("Tonwick-errors.log");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(after_time(errors[0], before, after), "2.0.1 first");
    EXPECT_EQ(after_time(errors[1], before, after), "2.0.1 two");
    EXPECT_EQ(errors[2], "lines");
    auto drags = lines("Tonwick-drag.log");
    ASSERT_EQ(drags.size(), 1u);
    EXPECT_EQ(after_time(drags[0], before, after), "drag started with /x.mid (event type 1)");
}

TEST_F(LogTest, UnsetOrEmptyHomeMeansTmp) {
    unsetenv("HOME");
    EXPECT_EQ(editor::log_detail::log_path("Tonwick-errors.log"),
              "/tmp/Library/Logs/Tonwick-errors.log");
    setenv("HOME", "", 1);
    EXPECT_EQ(editor::log_detail::log_path("Tonwick-drag.log"),
              "/tmp/Library/Logs/Tonwick-drag.log");
}

TEST(LogText, ThreadNamesAreQuoted) {
    using editor::log_detail::debug_quoted;
    EXPECT_EQ(debug_quoted("?"), "\"?\"");
    EXPECT_EQ(debug_quoted("audio \"rt\""), "\"audio \\\"rt\\\"\"");
    EXPECT_EQ(debug_quoted("a\\b\n"), "\"a\\\\b\\n\"");
    EXPECT_EQ(debug_quoted(std::string("\x01", 1)), "\"\\u{1}\"");
}

// A fault that nobody catches is written with its thread's name before the
// process goes down the way it would have without the hook.
TEST_F(LogTest, TheFaultHookLogsBeforeThePreviousHandler) {
    fs::create_directories(logs());
    EXPECT_DEATH(
        {
            editor::install_panic_log();
            editor::install_panic_log(); // a second instance installs nothing more
            std::thread worker([] {
                pthread_setname_np(pthread_self(), "voicing");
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
    EXPECT_DEATH(
        {
            editor::install_panic_log();
            std::thread worker([] {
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
