/*
 * Exercises the update check from version parsing and address rules to the payloads the page
 * receives. The fixture swaps the network, the clock and the thread starter for fakes: a request
 * queues a job, run_workers runs it, and poll_update_state hands over the finished answers and any
 * announcement once. The worker's results also land in small files under a scratch home, which the
 * tests read back byte for byte. Automatic checks hang on a flag shared by the whole process and
 * on the age of a saved time stamp, so tests reset or write both before starting one. The last
 * test replaces the job queue with real detached threads.
 */
#include "scratch_home.h"
#include "update.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using update::CheckResult;
using update::HttpHeader;
using update::HttpResponse;
using update::UpdateInfo;

namespace {

// Times are in milliseconds, as HOUR shows, and stay 64-bit because values of this size do not fit
// an int.
constexpr std::int64_t NOW = 1'700'000'000'000;
constexpr std::int64_t HOUR = 3'600'000;
// The full address a check must ask for: the origin, one slash, then the path. It is spelled out
// here rather than built from the origin, so a change to either side shows up as a failed
// comparison.
constexpr const char* SERVICE_URL = "https://updates.test/wp-json/qrz/v1/version-check/Tonwick";
constexpr const char* DOWNLOAD = "https://example.test/get";

// success is parsed as JSON, not taken as text, so a caller can send the boolean with "true" or a
// JSON string with R"("TRUE")". The other two arguments go in as plain strings.
std::string reply(std::string_view success, std::string_view latest,
                  std::string_view url = DOWNLOAD) {
    return json{{"success", json::parse(success)}, {"latest_version", latest}, {"update_url", url}}
        .dump();
}

// A web service that answers what the test says and remembers what it was
// asked; safe to call from worker threads.
class FakeClient : public update::HttpClient {
  public:
    std::optional<HttpResponse> get(const std::string& url,
                                    const std::vector<HttpHeader>& headers) override {
        // The answer is copied under the lock but called after it is released. An answer may sleep
        // or throw, and holding the mutex meanwhile would make other workers and the test's own
        // queries wait for it.
        std::function<std::optional<HttpResponse>()> answer;
        {
            const std::lock_guard lock(mutex_);
            urls_.push_back(url);
            // Replaced on each request while the addresses pile up, so last_headers speaks only
            // for the latest one.
            headers_ = headers;
            answer = answer_;
        }
        // An empty function, the state before any call of answer, counts as no response at all,
        // which differs from a response with an error status.
        return answer ? answer() : std::nullopt;
    }

    void answer(long status, std::string body) {
        const std::lock_guard lock(mutex_);
        answer_ = [status, body] { return HttpResponse{status, body}; };
    }
    // For answers that a fixed status and body cannot express: no response, a delay or an
    // exception.
    void answer_with(std::function<std::optional<HttpResponse>()> answer) {
        const std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::size_t requests() {
        const std::lock_guard lock(mutex_);
        return urls_.size();
    }
    std::vector<std::string> urls() {
        const std::lock_guard lock(mutex_);
        return urls_;
    }
    std::vector<HttpHeader> last_headers() {
        const std::lock_guard lock(mutex_);
        return headers_;
    }

  private:
    std::mutex mutex_;
    std::function<std::optional<HttpResponse>()> answer_;
    std::vector<std::string> urls_;
    std::vector<HttpHeader> headers_;
};

// Every test gets an empty home folder, a fresh process flag, a service that
// answers nothing until told, a clock standing at NOW, and workers that run
// only when the test runs them.
class UpdateCheck : public testing::Test {
  protected:
    void SetUp() override {
        home_ = scratch_.path();
        // The flag outlives a single test. Left set by an earlier one, it would make
        // start_automatic_check do nothing here.
        update::HAS_RUN_IN_PROCESS = false;

        services_.client = client_;
        services_.origin = "https://updates.test";
        // Read through an atomic because workers call the clock too, and in the last test they run
        // on other threads.
        services_.clock = [this] { return now_.load(); };
        services_.start_thread = [this](std::function<void()> job) {
            // Returning false reports that no thread could be started; the job is dropped and will
            // not run later.
            if (!threads_start_) return false;
            jobs_.push_back(std::move(job));
            return true;
        };
    }
    void run_workers() {
        while (!jobs_.empty()) {
            // The job leaves the queue before it runs, so a job that queued another would not
            // disturb the one being executed, and the loop would still reach the new one.
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            job();
        }
    }
    // One manual check, run to its end, and what the next tick sees.
    editor::UpdatePoll manual_check(json id = 1) {
        // Polling takes the answers out of the state, so a test has to look at the returned poll;
        // a second poll would come back empty.
        editor::request_manual_check(state_, services_, std::move(id));
        run_workers();
        return editor::poll_update_state(*state_);
    }

    fs::path folder() const { return home_ / "Library" / "Orrevin" / "Tonwick"; }
    // A missing file gives nullopt and an empty file gives an empty string, which lets tests tell
    // "never written" from "written blank".
    std::optional<std::string> file(std::string_view name) const {
        std::ifstream in(folder() / name, std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Creates the folder first, since a test may plant a file before the code under test has made
    // it.
    void write(std::string_view name, std::string_view text) const {
        fs::create_directories(folder());
        std::ofstream(folder() / name, std::ios::binary) << text;
    }
    // The cache goes through the real writer, but the stamp is written by hand so that it can
    // claim any age, even one in the future.
    void remember(const UpdateInfo& info, std::int64_t checked_at) const {
        update::save_cached_info(info);
        write(update::LAST_CHECK_FILE, std::to_string(checked_at));
    }
    // Copies both members under the state's own mutex, because a worker may be storing a new
    // result at the same time.
    UpdateInfo stored() {
        const std::lock_guard lock(state_->mutex);
        return {state_->version, state_->url};
    }
    bool found() {
        const std::lock_guard lock(state_->mutex);
        return state_->found;
    }

    // Declared first and therefore destroyed last: the scratch home outlasts the queued jobs, the
    // services and the state declared below it.
    harness::ScratchHome scratch_;
    fs::path home_;
    std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
    std::atomic<std::int64_t> now_{NOW};
    bool threads_start_ = true;
    std::deque<std::function<void()>> jobs_;
    // Holds a second reference to client_, so with no worker alive the client's use count is 2.
    // The last test waits for exactly that number.
    update::Services services_;
    std::shared_ptr<editor::UpdateState> state_ = std::make_shared<editor::UpdateState>();
};

} // namespace

TEST(VersionComparison, PartsAndOrderAgainstTheCurrentVersion) {
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* text;
        std::vector<std::uint64_t> parts;
        bool newer;
    } rows[] = {
        {"2.0.2", {2, 0, 2}, true},
        {"2.0.1", {2, 0, 1}, false},
        {"2.0.1.0", {2, 0, 1, 0}, false},
        {"2.1", {2, 1}, true},
        {"v3", {0}, false},
        {"2.0.1-beta", {2, 0, 1}, false},
        {"2.0.10+build5", {2, 0, 10}, true},
        {"2..1", {2, 1}, true},
        {" 3 . 0 ", {3, 0}, true},
        {"2.0.1rc7", {2, 0, 1}, false},
        {"1.99", {1, 99}, false},
        {"", {0}, false},
        {"99999999999999999999999.0", {MAX, 0}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(update::parse_semver(row.text), row.parts);
        EXPECT_EQ(update::is_remote_version_newer(row.text, update::CURRENT_VERSION), row.newer);
    }
    // Saturated parts compare equal rather than wrapping to something small.
    EXPECT_FALSE(update::is_remote_version_newer("18446744073709551616", "18446744073709551615"));
    // The left side is 2^64, one more than fits, and saturates to 2^64-1. That still beats 2^64-2
    // here, while in the line before it ties with 2^64-1.
    EXPECT_TRUE(update::is_remote_version_newer("18446744073709551616", "18446744073709551614"));
}

// A null pointer stands for a member the reply does not have and reads the same as a JSON null:
// empty text. Strings are trimmed, and other values become their compact JSON text, so a version
// sent as a number is still usable.
TEST(VersionComparison, ReplyMembersAsText) {
    const json reply = json::parse(R"({"a": null, "b": " 2.1 ", "c": true, "d": 3, "e": [1, 2]})");
    EXPECT_EQ(update::json_text(nullptr), "");
    EXPECT_EQ(update::json_text(&reply["a"]), "");
    EXPECT_EQ(update::json_text(&reply["b"]), "2.1");
    EXPECT_EQ(update::json_text(&reply["c"]), "true");
    EXPECT_EQ(update::json_text(&reply["d"]), "3");
    EXPECT_EQ(update::json_text(&reply["e"]), "[1,2]");
}

// The scheme is matched without regard to case, a host must follow it, and a space or line break
// anywhere refuses the whole address.
TEST(UpdateAddresses, OnlyHttpsWithAHostIsOffered) {
    EXPECT_TRUE(update::is_https_address("https://example.test/get?v=2"));
    EXPECT_TRUE(update::is_https_address("HTTPS://example.test"));
    for (const char* refused :
         {"", "https://", "https:///path", "http://example.test", "file:///etc/passwd",
          "javascript:alert(1)", "https://example.test/a b", "https://example.test/\n"})
        EXPECT_FALSE(update::is_https_address(refused)) << refused;
}

TEST_F(UpdateCheck, AsksTheServiceOnceWithItsPathAndUserAgent) {
    client_->answer(200, reply("true", "2.1.0"));
    // The trailing slash must not double up with the path: the expected address has a single slash
    // after the host.
    services_.origin = "https://updates.test/";
    manual_check();
    ASSERT_EQ(client_->urls(), std::vector<std::string>{SERVICE_URL});
    const auto headers = client_->last_headers();
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].name, "User-Agent");
    EXPECT_EQ(headers[0].value, "Tonwick/2.0.1");
}

TEST_F(UpdateCheck, RepliesDecideTheAnswerTheFilesAndTheAnnouncement) {
    // Compared byte for byte, so the space after each colon and comma matters; json::dump()
    // without arguments would leave them out.
    const std::string cached_210 =
        R"({"latest_version": "2.1.0", "update_url": "https://example.test/get"})";
    std::string deep = "[]";
    // Wraps the inner pair 40 times, giving 41 nested arrays. The reply that carries them is
    // otherwise a good one, so only its depth can be the reason it is refused.
    for (int i = 0; i < 40; ++i)
        deep = "[" + deep + "]";
    // A check the service answered. (Made by a call rather than braces inside
    // the table: GCC 12 warns falsely, -Wmaybe-uninitialized, about the
    // table's clean-up otherwise.)
    const auto answered = [](bool available, UpdateInfo info) {
        return CheckResult{true, available, std::move(info)};
    };
    // An answer of {} is a failed check. stamp says whether the check time is written, and cache
    // is the exact text of the cache file, or nullopt for no file. A failed request leaves
    // neither, so it does not put off the next automatic check; an older or equal version is still
    // cached although it is not available.
    const struct {
        const char* name;
        std::optional<HttpResponse> response;
        CheckResult answer;
        bool stamp;
        std::optional<std::string> cache;
    } rows[] = {
        {"success true", HttpResponse{200, reply("true", "2.1.0")},
         answered(true, {"2.1.0", DOWNLOAD}), true, cached_210},
        {"success TRUE as a string", HttpResponse{200, reply(R"("TRUE")", "2.1.0")},
         answered(true, {"2.1.0", DOWNLOAD}), true, cached_210},
        {"success false", HttpResponse{200, reply("false", "2.1.0")}, {}, false, std::nullopt},
        {"success missing",
         HttpResponse{200, R"({"latest_version": "2.1.0"})"},
         {},
         false,
         std::nullopt},
        {"404 with a JSON reply",
         HttpResponse{404, reply("true", "2.1.0")},
         {},
         false,
         std::nullopt},
        {"not an object",
         HttpResponse{200, "[" + reply("true", "2.1.0") + "]"},
         {},
         false,
         std::nullopt},
        {"not JSON", HttpResponse{200, "<html>busy</html>"}, {}, false, std::nullopt},
        {"blank body", HttpResponse{200, " \n\t "}, {}, false, std::nullopt},
        {"nested too deep",
         HttpResponse{200, R"({"success": true, "latest_version": "2.1.0", "x": )" + deep + "}"},
         {},
         false,
         std::nullopt},
        {"no response", std::nullopt, {}, false, std::nullopt},
        // The reply counts as a check, but names nothing to remember.
        {"empty latest version", HttpResponse{200, reply("true", " ")}, {}, true, std::nullopt},
        {"the current version", HttpResponse{200, reply("true", "2.0.1")}, answered(false, {}),
         true, R"({"latest_version": "2.0.1", "update_url": "https://example.test/get"})"},
        {"an older version", HttpResponse{200, reply("true", "1.9")}, answered(false, {}), true,
         R"({"latest_version": "1.9", "update_url": "https://example.test/get"})"},
        // A newer version whose address may not be opened is reported, but
        // nothing offers to open it.
        {"address not https", HttpResponse{200, reply("true", "2.1.0", "http://example.test/get")},
         answered(true, {"2.1.0", ""}), true, R"({"latest_version": "2.1.0", "update_url": ""})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows that expect no file or no announcement would otherwise see what the row before them
        // left behind.
        fs::remove_all(folder());
        state_ = std::make_shared<editor::UpdateState>();
        client_->answer_with([response = row.response] { return response; });

        const auto poll = manual_check(7);
        const auto& answers = poll.completions;
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].result_id, json(7));
        EXPECT_EQ(answers[0].result, row.answer);
        EXPECT_EQ(file(update::LAST_CHECK_FILE),
                  row.stamp ? std::optional<std::string>(std::to_string(NOW)) : std::nullopt);
        EXPECT_EQ(file(update::CACHED_INFO_FILE), row.cache);
        // Being available is not enough: the row with an http address answers available with
        // version 2.1.0 but an empty address, and so must not be announced.
        const bool announce = row.answer.available && !row.answer.info.update_url.empty();
        EXPECT_EQ(poll.found.has_value(), announce);
        if (announce) {
            EXPECT_EQ(*poll.found, row.answer.info);
        }
    }
}

TEST_F(UpdateCheck, TheTickDeliversAnswersAndAnnouncementsInThePagesShapes) {
    client_->answer(200, reply("true", "2.1.0"));
    editor::request_manual_check(state_, services_, "a");
    EXPECT_TRUE(editor::poll_update_state(*state_).completions.empty()) << "not answered yet";
    run_workers();

    auto poll = editor::poll_update_state(*state_);
    ASSERT_EQ(poll.completions.size(), 1u);
    // The keys come out in alphabetical order because nlohmann::json sorts object members, so
    // these strings do not depend on the order in which the code fills them in.
    EXPECT_EQ(editor::update_completion_payload(poll.completions[0]).dump(),
              R"({"promiseId":"a","result":{"available":true,"success":true,)"
              R"("url":"https://example.test/get","version":"2.1.0"}})");
    ASSERT_TRUE(poll.found);
    EXPECT_EQ(editor::update_state_changed_payload(*poll.found).dump(),
              R"({"available":true,"url":"https://example.test/get","version":"2.1.0"})");

    // Polling uses up the announcement but not the stored update: update_info_value still reports
    // 2.1.0 afterwards.
    poll = editor::poll_update_state(*state_);
    EXPECT_FALSE(poll.found) << "announced once";
    EXPECT_TRUE(poll.completions.empty()) << "delivered once";
    EXPECT_EQ(editor::update_info_value(*state_).dump(),
              R"({"available":true,"url":"https://example.test/get","version":"2.1.0"})");
}

TEST_F(UpdateCheck, GetUpdateInfoBeforeAnyCheckOffersNothing) {
    EXPECT_EQ(editor::update_info_value(*state_).dump(),
              R"({"available":false,"url":"","version":""})");
    std::vector<std::string> opened;
    const auto opener = [&](std::string_view url) {
        opened.emplace_back(url);
        return true;
    };
    EXPECT_FALSE(editor::download_update(*state_, opener));
    EXPECT_TRUE(opened.empty());
}

TEST_F(UpdateCheck, DownloadOpensOnlyAnHttpsAddressAndReportsTheOpener) {
    std::vector<std::string> opened;
    bool opener_works = true;
    const auto opener = [&](std::string_view url) {
        opened.emplace_back(url);
        return opener_works;
    };
    editor::store_found_update(*state_, {"2.1.0", DOWNLOAD});
    EXPECT_TRUE(editor::download_update(*state_, opener));
    // A failed open keeps the stored address, so the second call reaches the opener again and the
    // address is recorded twice.
    opener_works = false;
    EXPECT_FALSE(editor::download_update(*state_, opener)) << "a failed opener is no success";
    EXPECT_EQ(opened, (std::vector<std::string>{DOWNLOAD, DOWNLOAD}));

    // This address skips the filtering a check does on replies. The opener must still not be
    // reached, which the unchanged count of 2 shows.
    editor::store_found_update(*state_, {"2.1.0", "file:///bin/sh"});
    EXPECT_FALSE(editor::download_update(*state_, opener));
    EXPECT_EQ(opened.size(), 2u);
}

// At 2 hours the cached answer is enough and no job is queued. At 25 hours the cached 2.1.0 is
// announced first, then one job runs and replaces it with 2.2.0.
TEST_F(UpdateCheck, CachedAnswerIsAnnouncedAtOnceAndRefreshedAfterADay) {
    const struct {
        std::int64_t age;
        bool asks;
    } rows[] = {{2 * HOUR, false}, {25 * HOUR, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.age / HOUR);
        // Each row stands for a new process; without this reset the second row would neither
        // announce nor ask.
        update::HAS_RUN_IN_PROCESS = false;
        state_ = std::make_shared<editor::UpdateState>();
        remember({"2.1.0", DOWNLOAD}, NOW - row.age);
        client_->answer(200, reply("true", "2.2.0"));

        editor::start_automatic_check(state_, services_);
        EXPECT_TRUE(found()) << "announced before any request";
        EXPECT_EQ(stored(), (UpdateInfo{"2.1.0", DOWNLOAD}));
        EXPECT_EQ(jobs_.size(), row.asks ? 1u : 0u);

        // The client is shared by both rows, so only the difference in its request count belongs
        // to this row.
        const std::size_t before = client_->requests();
        run_workers();
        EXPECT_EQ(client_->requests() - before, row.asks ? 1u : 0u);
        if (row.asks) {
            EXPECT_EQ(stored(), (UpdateInfo{"2.2.0", DOWNLOAD}));
            EXPECT_EQ(file(update::LAST_CHECK_FILE), std::to_string(NOW));
        }
    }
}

TEST_F(UpdateCheck, TheDayRuleReadsTheTimeStampSafely) {
    // A stamp that is not a positive 64-bit number means a check is due. Otherwise the limit is 24
    // hours both ways: exactly 24 hours old is due and one millisecond less is not, while exactly
    // 24 hours ahead is accepted and one millisecond more is due. The lowest 64-bit value is
    // included because subtracting it from NOW would overflow.
    const struct {
        std::string stamp;
        bool due;
    } rows[] = {
        {"", true},
        {"soon", true},
        {"0", true},
        {"-5", true},
        {"12x", true},
        {"+-5", true},
        {"99999999999999999999", true},
        {"-9223372036854775808", true},
        {std::to_string(NOW - 2 * HOUR), false},
        {"+" + std::to_string(NOW - 2 * HOUR), false},
        {" " + std::to_string(NOW - 2 * HOUR) + "\n", false},
        {std::to_string(NOW - 24 * HOUR + 1), false},
        {std::to_string(NOW - 24 * HOUR), true},
        {std::to_string(NOW - 25 * HOUR), true},
        // A clock that was once wrong must not stop checks for years.
        {std::to_string(NOW + HOUR), false},
        {std::to_string(NOW + 24 * HOUR), false},
        {std::to_string(NOW + 24 * HOUR + 1), true},
        {"9223372036854775807", true},
    };
    for (const auto& row : rows) {
        write(update::LAST_CHECK_FILE, row.stamp);
        EXPECT_EQ(update::should_check_now(NOW), row.due) << "stamp '" << row.stamp << "'";
    }
    // No stamp at all, as on a first run, also means due.
    fs::remove(folder() / update::LAST_CHECK_FILE);
    EXPECT_TRUE(update::should_check_now(NOW));
}

TEST_F(UpdateCheck, AFutureStampStillLetsTheAutomaticCheckAsk) {
    // A year ahead is far outside the one day allowed, so the check asks despite a usable cache
    // and then overwrites the stamp with the present time.
    remember({"2.1.0", DOWNLOAD}, NOW + 365 * 24 * HOUR);
    client_->answer(200, reply("true", "2.1.0"));
    editor::start_automatic_check(state_, services_);
    run_workers();
    EXPECT_EQ(client_->requests(), 1u);
    EXPECT_EQ(file(update::LAST_CHECK_FILE), std::to_string(NOW)) << "the stamp is mended";
}

TEST_F(UpdateCheck, AutomaticCheckRunsOncePerProcess) {
    client_->answer(200, reply("true", "2.1.0"));
    editor::start_automatic_check(state_, services_);
    run_workers();
    EXPECT_EQ(client_->requests(), 1u) << "without a cache it asks";
    EXPECT_TRUE(found());

    // A fresh state shows that the limit belongs to the process and not to the state: a second
    // editor gets neither a request nor the cached news.
    auto second = std::make_shared<editor::UpdateState>();
    editor::start_automatic_check(second, services_);
    run_workers();
    EXPECT_EQ(client_->requests(), 1u);
    EXPECT_FALSE(second->found) << "not even the cache is announced again";
}

TEST_F(UpdateCheck, ACachedAddressThatIsNotHttpsIsNoCache) {
    // The stamp is only 2 hours old and alone would hold the check back. The job queued below
    // therefore comes from the cache being rejected.
    remember({"2.1.0", "http://example.test/get"}, NOW - 2 * HOUR);
    editor::start_automatic_check(state_, services_);
    EXPECT_FALSE(found());
    EXPECT_EQ(jobs_.size(), 1u) << "asks as if nothing were remembered";
}

TEST_F(UpdateCheck, ASkippedVersionIsNotAnnouncedAutomaticallyButManuallyItIs) {
    // The version is trimmed before it is written, so later comparisons do not depend on stray
    // blanks.
    update::skip_version("  2.1.0 \n");
    EXPECT_EQ(file(update::SKIPPED_VERSION_FILE), "2.1.0");
    update::skip_version("   ");
    EXPECT_EQ(file(update::SKIPPED_VERSION_FILE), "2.1.0") << "a blank version changes nothing";

    // The cache names the skipped version with another address and is old enough to refresh. This
    // tests both places where an automatic check could announce it: reading the cache and handling
    // the reply.
    remember({"2.1.0", "https://example.test/old"}, NOW - 25 * HOUR);
    client_->answer(200, reply("true", "2.1.0"));
    editor::start_automatic_check(state_, services_);
    run_workers();
    EXPECT_EQ(client_->requests(), 1u);
    EXPECT_FALSE(found());
    EXPECT_EQ(stored(), UpdateInfo{});
    EXPECT_EQ(file(update::CACHED_INFO_FILE),
              R"({"latest_version": "2.1.0", "update_url": "https://example.test/get"})")
        << "the cache is still refreshed";

    // The skipped version is still on file here; a manual check reports and announces it
    // regardless.
    const auto poll = manual_check();
    ASSERT_EQ(poll.completions.size(), 1u);
    EXPECT_EQ(poll.completions[0].result, (CheckResult{true, true, {"2.1.0", DOWNLOAD}}));
    EXPECT_TRUE(poll.found);
}

TEST_F(UpdateCheck, SkipUpdateRemembersTheStoredVersionAndForgetsIt) {
    editor::store_found_update(*state_, {"2.1.0", DOWNLOAD});
    // Requested but not run, so one entry stays in pending while the update is skipped.
    editor::request_manual_check(state_, services_, 3);
    EXPECT_TRUE(editor::skip_update(*state_));
    EXPECT_EQ(file(update::SKIPPED_VERSION_FILE), "2.1.0");
    EXPECT_EQ(editor::update_info_value(*state_).dump(),
              R"({"available":false,"url":"","version":""})");
    EXPECT_EQ(state_->pending.size(), 1u) << "a waiting manual check is left alone";

    // With nothing stored there is nothing to skip.
    EXPECT_TRUE(editor::skip_update(*state_));
    EXPECT_EQ(file(update::SKIPPED_VERSION_FILE), "2.1.0");
}

// The first check has finished before the second request, so each makes its own request to the
// service. Both answers then wait for a single poll, which must return them oldest first, since
// the ids cannot tell them apart.
TEST_F(UpdateCheck, RequestsWithTheSameIdGetTheirOwnAnswersInOrder) {
    client_->answer(200, reply("true", "2.1.0"));
    editor::request_manual_check(state_, services_, 1);
    run_workers();
    client_->answer(200, reply("false", "2.1.0"));
    editor::request_manual_check(state_, services_, 1);
    run_workers();

    const auto answers = editor::poll_update_state(*state_).completions;
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].result_id, json(1));
    EXPECT_EQ(answers[0].result, (CheckResult{true, true, {"2.1.0", DOWNLOAD}}));
    EXPECT_EQ(answers[1].result_id, json(1));
    EXPECT_EQ(answers[1].result, CheckResult{});
    EXPECT_EQ(client_->requests(), 2u);
}

// Three requests arrive before the worker runs, so they share one job and one web request. Each
// still gets its own completion, in the order asked, even where two ids are equal.
TEST_F(UpdateCheck, RequestsMadeWhileACheckRunsShareItsAnswer) {
    client_->answer(200, reply("true", "2.1.0"));
    editor::request_manual_check(state_, services_, 1);
    editor::request_manual_check(state_, services_, 1);
    editor::request_manual_check(state_, services_, "x");
    EXPECT_EQ(jobs_.size(), 1u) << "one manual check in flight";
    run_workers();
    EXPECT_EQ(client_->requests(), 1u);

    const auto answers = editor::poll_update_state(*state_).completions;
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].result_id, json(1));
    EXPECT_EQ(answers[1].result_id, json(1));
    EXPECT_EQ(answers[2].result_id, json("x"));
    for (const auto& a : answers)
        EXPECT_EQ(a.result, (CheckResult{true, true, {"2.1.0", DOWNLOAD}}));

    manual_check();
    EXPECT_EQ(client_->requests(), 2u) << "after the answer a new request asks again";
}

TEST_F(UpdateCheck, AWorkerThatCannotStartAnswersAtOnceWithAFailure) {
    threads_start_ = false;
    editor::request_manual_check(state_, services_, 5);
    auto answers = editor::poll_update_state(*state_).completions;
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, CheckResult{});

    // The other way a start can fail: the std::thread constructor throws std::system_error when
    // the system has no thread to give. It must end in the same failure answer and not reach the
    // caller.
    services_.start_thread = [](std::function<void()>) -> bool {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    editor::request_manual_check(state_, services_, 6);
    answers = editor::poll_update_state(*state_).completions;
    ASSERT_EQ(answers.size(), 1u);
    // Request 5 failed without a worker that could finish it. An answer for 6 shows that the
    // failure also ended the check in flight; otherwise 6 would have joined it and waited forever.
    EXPECT_EQ(answers[0].result_id, json(6)) << "not left waiting for a check in flight";

    editor::start_automatic_check(state_, services_);
    EXPECT_FALSE(found());
    EXPECT_EQ(client_->requests(), 0u);
}

// The exception has to be caught inside the job, because one that escapes a real thread's function
// ends the whole process through std::terminate.
TEST_F(UpdateCheck, AFaultInTheWorkerBecomesAFailureAnswer) {
    client_->answer_with(
        []() -> std::optional<HttpResponse> { throw std::runtime_error("network layer broke"); });
    auto answers = manual_check(9).completions;
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, CheckResult{});

    client_->answer(200, reply("true", "2.1.0"));
    // Also shows that the failed job cleared its place as the check in flight, or this request
    // would never be answered.
    answers = manual_check(10).completions;
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].result.available) << "the next check runs";
}

TEST_F(UpdateCheck, WithoutAServiceAddressEveryCheckFailsQuietly) {
    for (const char* origin : {"", "http://updates.test", "updates.test"}) {
        SCOPED_TRACE(origin);
        services_.origin = origin;
        const auto answers = manual_check().completions;
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].result, CheckResult{});
    }
    // The good origin is put back so that the missing client is the only reason left for the
    // failure.
    services_.origin = "https://updates.test";
    services_.client = nullptr;
    EXPECT_EQ(manual_check().completions.at(0).result, CheckResult{});
    EXPECT_EQ(client_->requests(), 0u);
    EXPECT_FALSE(fs::exists(folder() / update::LAST_CHECK_FILE));

    // A build with a configured origin cannot give the empty one expected below, so only this last
    // expectation is skipped; those above have already run.
    if (!update::configured_origin().empty()) GTEST_SKIP() << "this build names a service";
    EXPECT_EQ(update::production_services(client_).origin, "");
}

TEST_F(UpdateCheck, TheCacheFileIsOneLineOfJsonAndABrokenOneIsNoCache) {
    // Quotation marks are escaped while the accented letter is stored as it is, and both come back
    // unchanged on loading.
    update::save_cached_info({"2.1.0 \"beta\"", "https://example.test/é"});
    EXPECT_EQ(file(update::CACHED_INFO_FILE),
              R"({"latest_version": "2.1.0 \"beta\"", "update_url": "https://example.test/é"})");
    EXPECT_EQ(update::load_cached_info(), (UpdateInfo{"2.1.0 \"beta\"", "https://example.test/é"}));

    for (const char* broken : {"", "{", "[1]", "\"2.1.0\"", R"({"latest_version": 2.1})"}) {
        write(update::CACHED_INFO_FILE, broken);
        const UpdateInfo info = update::load_cached_info();
        // Picks out the one entry that is valid JSON with a member: its numeric version reads as
        // the text "2.1" and the absent address as empty. The others are cut short, blank or not
        // objects, and give an empty info.
        if (std::string_view(broken).starts_with("{\"")) {
            EXPECT_EQ(info, (UpdateInfo{"2.1", ""})) << "members read as text";
        } else {
            EXPECT_EQ(info, UpdateInfo{}) << broken;
        }
    }
    // Nothing is left behind by the writes.
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST(UpdateStateFolder, WithoutHomeItLivesUnderTmp) {
    std::optional<std::string> saved;
    if (const char* h = std::getenv("HOME")) saved = h;
    unsetenv("HOME");
    const fs::path folder = update::state_directory();
    // HOME is put back before anything is checked, because the variable is shared by every test in
    // the process. Calling state_directory must also leave the folder in place, not just name it.
    if (saved) setenv("HOME", saved->c_str(), 1);
    EXPECT_EQ(folder, fs::path("/tmp/Library/Orrevin/Tonwick"));
    EXPECT_TRUE(fs::is_directory(folder));
}

// Workers on real threads racing the editor's requests and ticks; run under
// ThreadSanitizer too.
TEST_F(UpdateCheck, ThreadRaceWorkersAgainstRequestsAndTicks) {
    // Jobs now bypass the queue, so run_workers has no part in this test and only polling brings
    // answers in.
    services_.start_thread = update::start_detached_thread;
    client_->answer_with([] {
        // Longer than the loop's pause of 500 microseconds, so several requests arrive during one
        // check and share it, while others start a new one.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return std::optional<HttpResponse>(HttpResponse{200, reply("true", "2.1.0")});
    });
    constexpr int REQUESTS = 40;
    editor::start_automatic_check(state_, services_);
    int answered = 0, announced = 0;
    // Bounds each loop below, so a lost answer shows up as a failed expectation rather than a test
    // that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < REQUESTS && std::chrono::steady_clock::now() < deadline; ++i) {
        editor::request_manual_check(state_, services_, i);
        if (i % 3 == 0) (void)editor::update_info_value(*state_);
        auto poll = editor::poll_update_state(*state_);
        answered += static_cast<int>(poll.completions.size());
        announced += poll.found ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // The automatic check may be the last to finish: its news counts too.
    while ((answered < REQUESTS || announced == 0) && std::chrono::steady_clock::now() < deadline) {
        auto poll = editor::poll_update_state(*state_);
        answered += static_cast<int>(poll.completions.size());
        announced += poll.found ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Counts completions, not web requests: however the requests were grouped into checks, each
    // must be answered exactly once.
    EXPECT_EQ(answered, REQUESTS);
    // Workers hold the client until they end; the home folder goes after.
    while (client_.use_count() > 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Detached threads cannot be joined, so the count falling to the fixture's own two references
    // is the sign that no worker is left.
    EXPECT_EQ(client_.use_count(), 2);
    // How often the news is announced depends on how checks and polls interleave, so only a lower
    // bound can be stated.
    EXPECT_GE(announced, 1);
}
