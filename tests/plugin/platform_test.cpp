/*
 * Checks folder lookup under changing HOME values and the launching of web addresses through a
 * fake opener. The folder test works purely on returned paths. The opener tests put a small script
 * first on PATH, call open_url, then poll for the file the script writes, since that file is their
 * only view of the other process. Both halves change process-wide environment variables, so guards
 * put the old values back before the next test.
 */
#include "platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
  public:
    // Copies the value, because the pointer from getenv may not survive a later setenv. An unset
    // variable leaves saved_ empty, which keeps it distinct from one set to an empty string. The
    // name itself is not copied and must outlive the guard.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
    }
    ~EnvGuard() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

// A missing file yields an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(PlatformFolders, FollowHomeAndFallBackToTmp) {
    EnvGuard home("HOME");
    struct Case {
        const char* home; // nullptr: unset
        const char* expected;
    };
    // A relative HOME would put the folders wherever the host happens to run.
    const Case cases[] = {{"/home/ann", "/home/ann"}, {nullptr, "/tmp"}, {"", "/tmp"},
                          {"home/ann", "/tmp"},       {".", "/tmp"},     {"~", "/tmp"}};
    // HOME changes between calls in one process, so a folder cached from the first case would fail
    // the second: /home/ann is expected first, then /tmp.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        const fs::path h = c.expected;
        EXPECT_EQ(platform::home_directory(), h);
        EXPECT_EQ(platform::application_data_directory(), h / "Library");
        EXPECT_EQ(platform::data_directory(), h / "Library/Tonwick");
        EXPECT_EQ(platform::temp_directory(), h / "Library/Caches/Tonwick");
        EXPECT_EQ(platform::captured_midi_directory(),
                  h / "Library/Caches/Tonwick/TonwickCapturedMidi");
        EXPECT_EQ(platform::logs_directory(), h / "Library/Logs");
        EXPECT_EQ(platform::update_cache_directory(), h / "Library/Orrevin/Tonwick");
        EXPECT_EQ(platform::application_support_directory(), h / "Library/Application Support");
        EXPECT_EQ(platform::standalone_settings_file(),
                  h / "Library/Application Support/Tonwick.settings");
    }
    // Nothing is created by asking.
    EXPECT_FALSE(fs::exists("/tmp/Library/Caches/Tonwick/TonwickCapturedMidi/.probe"));
}

// A stand-in for the desktop's opener placed first on PATH: it records its
// process id, its arguments and where its standard input comes from.
class OpenUrl : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at once apart; a leftover folder from an
        // earlier run is removed first.
        dir_ = fs::temp_directory_path() / ("twk-open-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        log_ = dir_ / "opened";
        const fs::path script = dir_ / "bin" / "xdg-open";
        // The record is written under a .part name and then renamed, so a poll never reads half of
        // it. The temporary stream closes at the end of this statement, as a script still open for
        // writing may fail to execute.
        std::ofstream(script)
            << "#!/bin/sh\n"
            << "{ echo $$; echo $#; readlink /proc/$$/fd/0; printf '%s\\n' \"$1\"; } > '"
            << log_.string() << ".part'\n"
            << "mv '" << log_.string() << ".part' '" << log_.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // The old PATH stays behind the new folder because the script itself needs readlink and
        // mv.
        setenv("PATH", ((dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(),
               1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The opener's record, once it has run.
    std::optional<std::string> wait_for_record() {
        // Waits at most 500 times 10 ms, about five seconds.
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(log_)) return read_text(log_);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // Built before SetUp and destroyed after TearDown, so it saves PATH before the script's folder
    // is added.
    EnvGuard path_{"PATH"};
    fs::path dir_, log_;
};

TEST_F(OpenUrl, OpensWebAddressesDirectlyAndReapsTheOpener) {
    // A shell would split this at the space and the ampersand, or run one of the touch commands
    // and create the file checked below.
    const std::string url = "https://example.com/a b?x=1&y=$(touch " + (dir_ / "pwned").string() +
                            ");touch " + (dir_ / "pwned").string();
    ASSERT_TRUE(platform::open_url(url));
    const auto record = wait_for_record();
    ASSERT_TRUE(record.has_value());
    std::istringstream lines(*record);
    std::string pid, argc, input, argument;
    std::getline(lines, pid);
    std::getline(lines, argc);
    std::getline(lines, input);
    std::getline(lines, argument);
    // One argument, passed as it is: no shell ever saw it.
    EXPECT_EQ(argc, "1");
    EXPECT_EQ(argument, url);
    EXPECT_EQ(input, "/dev/null");
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));

    // Once it has exited, nothing of it is left behind as a zombie.
    const fs::path proc = fs::path("/proc") / pid;
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !fs::exists(proc);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << read_text(proc / "stat");
}

TEST_F(OpenUrl, UpperCaseSchemeIsAWebAddressToo) {
    ASSERT_TRUE(platform::open_url("HTTP://example.com/"));
    ASSERT_TRUE(wait_for_record().has_value());
}

TEST_F(OpenUrl, RefusesEverythingButWebAddresses) {
    const char* refused[] = {
        "",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "ftp://example.com/",
        "https://",
        "http:/example.com",
        " https://example.com",
        "-https://example.com",
        "/usr/bin/xterm",
        "https://example.com/\nsecond line",
        "smb://host/share",
    };
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(platform::open_url(url));
    }
    EXPECT_FALSE(platform::open_url(std::string_view("https://a\0b", 11)));
    // A wrongly started opener would need a moment to write its record, so checking at once would
    // prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(log_));
}

TEST_F(OpenUrl, MissingOpenerIsNoFault) {
    // Replaces PATH with a folder that does not exist, so no installed opener can be found either.
    setenv("PATH", (dir_ / "empty").string().c_str(), 1);
    EXPECT_FALSE(platform::open_url("https://example.com/"));
}
