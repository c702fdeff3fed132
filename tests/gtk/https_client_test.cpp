// The editor program's libcurl client against a loopback HTTPS server whose
// certificate is made for the run; the update check end to end over it.

#include "https_client.h"
#include "scratch_home.h"
#include "update.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Runs a local HTTPS server for each test and checks which requests the client answers and which
// it gives up on. The fixture makes a self-signed certificate, starts the server with it and
// learns the ports from a file the server writes, so these steps must keep their order. The first
// part of a URL's path, the route, picks how the server behaves. Most tests call the client
// directly; the update check reaches it through a small adapter and is polled until its answer
// comes.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string PATH = "/wp-json/qrz/v1/version-check/Tonwick";
// The server answers 403 to a request without this header, so requests meant to reach a route's
// own reply carry it.
const std::vector<webview::HttpHeader> PRODUCT = {{"User-Agent", "Tonwick/2.0.1"}};

// The update check's face over the program's client, as the plug-in's half
// of the conversation puts it.
class OverHttps final : public update::HttpClient {
  public:
    explicit OverHttps(webview::HttpsOptions options) : client_(std::move(options)) {}
    std::optional<update::HttpResponse>
    get(const std::string& url, const std::vector<update::HttpHeader>& headers) override {
        // The two sides have header types of their own, so names and values are copied across in
        // order.
        std::vector<webview::HttpHeader> sent;
        for (const auto& h : headers)
            sent.push_back({h.name, h.value});
        auto response = client_.get(url, sent);
        // Empty means no usable reply at all; an error status such as 404 still goes on as a
        // response.
        if (!response) return std::nullopt;
        return update::HttpResponse{response->status, std::move(response->body)};
    }

  private:
    webview::HttpsClient client_;
};

// Starts args[0], which must be a path since posix_spawn does not search PATH, and returns its pid
// or -1. The caller has to wait for the child. With quiet set, the child's output and errors go to
// /dev/null; the test's own streams stay as they are.
pid_t spawn(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    // The pointers lead into args, which outlives the call; the cast is there because posix_spawn
    // takes pointers to non-const char.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno, and pid has no dependable value
    // after a failure, so it is set back to -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends and gives its exit code, or -1 if a signal ended it or waiting
// failed. A wait interrupted by a signal is taken up again.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A throwaway certificate for 127.0.0.1 and the server that presents it; the
// server is stopped when the fixture ends (and stops itself after a minute).
class LoopbackService : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = scratch_.path();
        const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
        // The address stands in subjectAltName because that is where a client looks for the IP it
        // connected to.
        const pid_t openssl =
            spawn({TONWICK_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
                  true);
        ASSERT_GT(openssl, 0);
        // The server is given both files, so openssl has to be done before it starts.
        ASSERT_EQ(wait_for(openssl), 0) << "openssl could not make a certificate";
        // Self-signed, the certificate is its own issuer and serves the client as its CA file too.
        ca_file_ = cert;

        const fs::path port_file = dir_ / "port";
        server_ = spawn({TONWICK_PYTHON, TONWICK_HTTPS_TEST_SERVER, cert, key, port_file}, false);
        ASSERT_GT(server_, 0);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!fs::exists(port_file) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(port_file);
        // The HTTPS port comes first, then the plain HTTP one. A file that never appeared fails
        // here as well; the test body is then skipped, but TearDown still stops the server.
        ASSERT_TRUE(in >> port_ >> plain_port_) << "the test server did not start";
        origin_ = "https://127.0.0.1:" + std::to_string(port_);
    }
    void TearDown() override {
        // The check matters: kill() with -1 would signal every process the user may signal.
        if (server_ > 0) {
            kill(server_, SIGTERM);
            // Collects the ended server so that no zombie stays; its exit code is of no interest.
            wait_for(server_);
        }
    }

    webview::HttpsClient client(long total_timeout_ms = 15000) const {
        webview::HttpsOptions options;
        options.ca_file = ca_file_;
        options.total_timeout_ms = total_timeout_ms;
        return webview::HttpsClient(options);
    }
    // url("slow") is the origin, then "/slow", then PATH.
    std::string url(std::string_view route) const {
        return origin_ + "/" + std::string(route) + PATH;
    }

    harness::ScratchHome scratch_; // HOME too: the check keeps its cache there
    fs::path dir_;
    std::string ca_file_, origin_;
    int port_ = 0, plain_port_ = 0;
    pid_t server_ = -1;
};

} // namespace

TEST_F(LoopbackService, ManualChecksReadNewerSameAndOlderReplies) {
    webview::HttpsOptions options;
    options.ca_file = ca_file_;
    update::Services services;
    services.client = std::make_shared<OverHttps>(options);

    const struct {
        const char* route;
        update::CheckResult answer;
    } rows[] = {
        {"newer", {true, true, {"2.1.0", "https://127.0.0.1/download"}}},
        {"same", {true, false, {}}},
        {"older", {true, false, {}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.route);
        // One client serves all rows; only the origin changes, which puts the row's route in front
        // of the path.
        services.origin = origin_ + "/" + row.route;
        // A new state for each row keeps an earlier row's answer from being taken for this one's.
        auto state = std::make_shared<editor::UpdateState>();
        editor::request_manual_check(state, services, row.route);

        std::vector<editor::UpdateCompletion> answers;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (answers.empty() && Clock::now() < deadline) {
            // The answer arrives some time after the request, so the state is polled until a
            // completion shows or 20 seconds pass.
            answers = editor::poll_update_state(*state).completions;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Stops here if the deadline passed with no answer, before answers[0] is read.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].result_id, row.route);
        EXPECT_EQ(answers[0].result, row.answer);
    }
}

TEST_F(LoopbackService, ASlowReplyEndsAtTheTimeOut) {
    auto slow = client(1000);
    const auto start = Clock::now();
    EXPECT_FALSE(slow.get(url("slow"), PRODUCT));
    // Three seconds of slack over the one-second limit, yet far below the 15 seconds client() sets
    // by default.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

TEST_F(LoopbackService, OnlyHttpsIsSpokenAndFollowed) {
    auto https = client();
    // Five redirects still end at the reply, whose version is looked for below; a sixth gives no
    // response, not even the last redirect's.
    const auto followed = https.get(url("hops-5"), PRODUCT);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_NE(followed->body.find("\"2.1.0\""), std::string::npos);
    EXPECT_FALSE(https.get(url("hops-6"), PRODUCT)) << "at most five redirects";

    EXPECT_FALSE(https.get(url("to-http"), PRODUCT)) << "a redirect to http is refused";
    // Uses the server's own plain port with a route that answers over HTTPS, so the scheme is what
    // differs.
    const std::string plain = "http://127.0.0.1:" + std::to_string(plain_port_) + "/newer" + PATH;
    EXPECT_FALSE(https.get(plain, PRODUCT));
}

TEST_F(LoopbackService, StatusAndBodyAreReportedWithinTheCap) {
    auto https = client();
    const auto missing = https.get(url("nothing-here"), PRODUCT);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    const auto refused = https.get(url("newer"), {});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << "the User-Agent header is sent";

    EXPECT_FALSE(https.get(url("big"), PRODUCT)) << "a body over 64 KiB is no answer";
    // The line break inside the value would start a second header line; the whole request is given
    // up.
    EXPECT_FALSE(https.get(url("newer"), {{"User-Agent", "Tonwick/2.0.1\r\nX-Evil: 1"}}))
        << "a header cannot carry another";
}

TEST_F(LoopbackService, TheSystemStoreDoesNotTrustATestCertificate) {
    // Default options name no CA file; the same URL answers 200 to a client that has the test
    // certificate.
    webview::HttpsClient system_store;
    EXPECT_FALSE(system_store.get(url("newer"), PRODUCT));
}

TEST_F(LoopbackService, ProxiesNamedByTheEnvironmentAreNotUsed) {
    // Port 9 on loopback accepts nothing: a request through it would fail.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        setenv(name, "http://127.0.0.1:9", 1);
    // Made after the variables are set, so it would meet them whether they were read now or at the
    // request.
    auto https = client();
    const auto response = https.get(url("newer"), PRODUCT);
    // Cleared before the assertion, which leaves the function when it fails and would let the
    // variables reach later tests.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(name);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}
