/*
 * Runs the web view in a separate program and exchanges wire frames with it over a socket pair.
 * RemoteView turns calls into frames; RemoteToolkit owns the process, the socket and both buffers,
 * and its pump reads answers, forwards HTTP requests, flushes output and restarts a dead program
 * when its pause is over. The view's configuration stays in the toolkit, so a restarted program
 * can be given the same view again. A death noticed inside any call only records what has to be
 * reported; the next pump tells the callbacks. HttpRelay is shared by all toolkits and is the part
 * that worker threads enter, so it has its own mutex.
 */
#include "remote.h"

#include "http_client.h"
#include "log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace editor {

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor number the program finds its end of the socket at.
constexpr int CHILD_FD = 3;
// Bytes read in one pump at most, so that a talkative program cannot hold
// the host's main thread; the rest waits for the next call.
constexpr std::size_t READ_PER_PUMP = 4u << 20;

// ---------------------------------------------------------------------------
// The update check's requests, served by whichever program shows a view.
// Workers wait in `get`; the main thread's pumps hand the requests to a
// program and give the answers back.

class HttpRelay final : public update::HttpClient {
  public:
    struct Request {
        std::string url;
        std::vector<update::HttpHeader> headers;
        const RemoteToolkit* owner = nullptr; // the program it was sent to
        bool done = false;
        std::optional<update::HttpResponse> response;
    };

    // Blocks the calling worker until the request is done or HTTP_WAIT has passed. Calling it on
    // the main thread would stall the pumps that have to serve it. The result is empty on timeout,
    // on failure, and at once when no toolkit is counted.
    std::optional<update::HttpResponse>
    get(const std::string& url, const std::vector<update::HttpHeader>& headers) override {
        std::unique_lock lock(mutex_);
        if (toolkits_ == 0) return std::nullopt; // no program to ask
        const std::uint32_t id = next_id_++;
        // Shared ownership, because a pump may still be encoding the request after this worker has
        // timed out and erased it from the map.
        auto request = std::make_shared<Request>();
        request->url = url;
        request->headers = headers;
        requests_[id] = request;
        // The wait releases the mutex, so pumps can take and answer requests meanwhile. The
        // predicate keeps a wakeup meant for another request from ending this one.
        changed_.wait_for(lock, HTTP_WAIT, [&] { return request->done; });
        requests_.erase(id);
        return request->done ? std::move(request->response) : std::nullopt;
    }

    // Main thread. A toolkit counts from its start to its end.
    void toolkit_started() {
        const std::lock_guard lock(mutex_);
        ++toolkits_;
    }
    void toolkit_ended(const RemoteToolkit* owner) {
        const std::lock_guard lock(mutex_);
        --toolkits_;
        // With the last toolkit gone nobody will take the unsent requests, so they fail as well.
        // While another toolkit remains, they stay for it to take.
        fail_locked(owner, toolkits_ == 0);
    }
    // The requests nobody was asked yet, now given to `owner`.
    std::vector<std::pair<std::uint32_t, std::shared_ptr<Request>>>
    take(const RemoteToolkit* owner) {
        const std::lock_guard lock(mutex_);
        std::vector<std::pair<std::uint32_t, std::shared_ptr<Request>>> taken;
        for (auto& [id, request] : requests_)
            if (request->owner == nullptr && !request->done) {
                // Marking the owner under the lock keeps two toolkits from sending the same
                // request, and lets fail find it if this program dies.
                request->owner = owner;
                taken.emplace_back(id, request);
            }
        return taken;
    }
    void answer(const RemoteToolkit* owner, std::uint32_t id,
                std::optional<update::HttpResponse> response) {
        const std::lock_guard lock(mutex_);
        auto it = requests_.find(id);
        if (it == requests_.end() || it->second->owner != owner) return; // timed out meanwhile
        it->second->done = true;
        it->second->response = std::move(response);
        changed_.notify_all();
    }
    // The requests sent to a program that died get no answer.
    void fail(const RemoteToolkit* owner) {
        const std::lock_guard lock(mutex_);
        // Requests not yet taken stay queued: another program, or this one after its restart, can
        // still serve them.
        fail_locked(owner, false);
    }

  private:
    // The caller holds mutex_. Setting done without a response wakes the worker with an empty
    // result instead of leaving it to wait out HTTP_WAIT.
    void fail_locked(const RemoteToolkit* owner, bool unsent_too) {
        for (auto& [id, request] : requests_)
            if (request->owner == owner || (unsent_too && request->owner == nullptr))
                request->done = true;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint32_t, std::shared_ptr<Request>> requests_;
    std::uint32_t next_id_ = 1;
    // Counts toolkits, not live processes: one that is waiting for its restart still counts, so a
    // request made during the pause waits for the new program.
    int toolkits_ = 0;
};

// The frame a chain of writes built (see Writer::finish).
std::optional<std::string> finish(wire::Writer& writer) {
    return std::move(writer).finish();
}

const std::shared_ptr<HttpRelay>& relay() {
    // Never freed: a worker still waiting at exit holds its own reference.
    static const auto* RELAY = new std::shared_ptr<HttpRelay>(std::make_shared<HttpRelay>());
    return *RELAY;
}

// Turns a waitpid status into words for the log: exit code 3 gives "exit status 3", and a kill by
// SIGKILL gives "signal SIGKILL". sigabbrev_np returns the name without its "SIG", or null for a
// signal it has no name for, which is then given as a number.
std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return std::string("signal ") +
               (name ? std::string("SIG") + name : std::to_string(WTERMSIG(status)));
    }
    return "status " + std::to_string(status);
}

// Writes a fault line the program sent, in the form of the plug-in's own.
void log_program_fault(const std::string& text) {
    try {
        throw std::runtime_error(text);
    } catch (...) {
        logs::caught_fault("the editor program");
    }
}

} // namespace

// ---------------------------------------------------------------------------
// RemoteToolkit

RemoteToolkit::RemoteToolkit(std::string program) : program_(std::move(program)) {}

// The hook hears of the descriptor before end_program closes it. A toolkit that never tried to
// start was never counted in the relay, so an empty starts_ skips the matching toolkit_ended.
RemoteToolkit::~RemoteToolkit() {
    relay()->fail(this);
    if (fd_ >= 0 && fd_hook_) fd_hook_(fd_, false);
    if (pid_ >= 0 || fd_ >= 0) end_program();
    if (!starts_.empty()) relay()->toolkit_ended(this);
}

int RemoteToolkit::recent_starts() const {
    const auto since = Clock::now() - std::chrono::minutes(1);
    return static_cast<int>(
        std::count_if(starts_.begin(), starts_.end(), [&](auto t) { return t > since; }));
}

void RemoteToolkit::restart_now_for_test() {
    // Only brings a scheduled restart forward; without one, nothing is started.
    if (restart_at_) restart_at_ = Clock::now();
}

void RemoteToolkit::watch_fd(FdHook hook) {
    fd_hook_ = std::move(hook);
    // A hook set after the start is told of the open socket at once, since spawn announced it to
    // nobody.
    if (fd_ >= 0 && fd_hook_) fd_hook_(fd_, true);
}

// A failed start schedules no retry, unlike a failed spawn in pump or create_view. create_view
// then reports that the program is not running.
bool RemoteToolkit::start(const Services& services) {
    services_ = services;
    return spawn();
}

// Starts one program and resets all state tied to a single process. On failure the attempt still
// counts in starts_, but restart_at_ stays empty: whoever wants a retry must call
// schedule_restart.
bool RemoteToolkit::spawn() {
    if (starts_.empty()) relay()->toolkit_started();
    const auto now = Clock::now();
    starts_.push_back(now);
    // Old starts go only while there are more than the limit, and the one just added is too recent
    // to go. So starts_ never becomes empty again, and its emptiness above means "never tried",
    // which keeps the relay's count at one per toolkit.
    while (starts_.size() > static_cast<std::size_t>(MAX_STARTS_PER_MINUTE) &&
           starts_.front() <= now - std::chrono::minutes(1))
        starts_.pop_front();
    restart_at_.reset();

    int pair[2];
    // Close-on-exec keeps both ends out of other processes the host starts. A stray copy of the
    // host's end would keep the program from seeing the socket close.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        logs::error_log(std::string("the editor program could not be started: socketpair: ") +
                        std::strerror(errno));
        return false;
    }
    // The child keeps its end at CHILD_FD without close-on-exec (dup2 onto
    // the same number clears it too) and no other descriptor of the host's;
    // it starts with every signal at its default and none blocked, whatever
    // the host set for itself.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads as empty. Descriptors 1 and 2 are left alone, so the program shares the
    // host's standard output and error.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], CHILD_FD);
    posix_spawn_file_actions_addclosefrom_np(&actions, CHILD_FD + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string socket_arg = std::to_string(CHILD_FD);
    const std::string parent_arg = std::to_string(getpid());
    // The pointers lead into program_, socket_arg and parent_arg, which must stay alive and
    // unchanged until posix_spawn returns.
    std::vector<char*> argv = {
        const_cast<char*>(program_.c_str()),   const_cast<char*>("--socket"),
        const_cast<char*>(socket_arg.c_str()), const_cast<char*>("--parent-pid"),
        const_cast<char*>(parent_arg.c_str()), nullptr};
    pid_t child = -1;
    // posix_spawn returns its error code instead of setting errno, so the message below is built
    // from `error`. The program inherits the host's environment, DISPLAY included.
    const int error = posix_spawn(&child, program_.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The host must drop its copy of the child's end: while it held one, recv would never report
    // the end of the stream after the program dies.
    close(pair[1]);
    if (error != 0) {
        close(pair[0]);
        logs::error_log("the editor program could not be started: " + program_ + ": " +
                        std::strerror(error));
        return false;
    }
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    pid_ = child;
    fd_ = pair[0];
    // Nothing of the previous program may carry over: half a frame left in either buffer would
    // corrupt the new stream.
    in_ = wire::FrameBuffer();
    out_.clear();
    out_start_ = 0;
    view_sent_ = false;
    uri_.clear();
    if (fd_hook_) fd_hook_(fd_, true);
    return true;
}

// Closes the socket, reaps the process and returns how it ended, for the log. It does not call
// fd_hook_, so a caller must tell the hook first, while the descriptor is still valid.
std::string RemoteToolkit::end_program(bool at_once) {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    std::string how = "status unknown";
    if (pid_ >= 0) {
        int status = 0;
        // The program ends on its socket's end; it gets a moment for it.
        const auto deadline = Clock::now() + (at_once ? std::chrono::milliseconds(0) : REAP_WAIT);
        pid_t got = 0;
        // Polls every 2 ms up to the deadline, so this can hold the main thread for about
        // REAP_WAIT. With at_once the deadline is already reached, and a program still running
        // after the first look is killed.
        while ((got = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (got == 0) {
            kill(pid_, SIGKILL);
            // After SIGKILL a blocking wait is short; it is repeated only when a signal interrupts
            // it.
            while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
            }
        }
        // A host that reaps every child itself leaves nothing to read here.
        if (got == pid_) how = describe_status(status);
        pid_ = -1;
    }
    view_sent_ = false;
    out_.clear();
    out_start_ = 0;
    return how;
}

// Moves the open callbacks to the orphan lists instead of calling them, because this can run deep
// inside a call the view's user made. deliver_deferred answers them at the next pump.
void RemoteToolkit::fail_pending() {
    relay()->fail(this);
    for (auto& [id, done] : panels_)
        orphan_panels_.push_back(std::move(done));
    for (auto& [id, done] : drags_)
        orphan_drags_.push_back(std::move(done));
    panels_.clear();
    drags_.clear();
}

void RemoteToolkit::deliver_deferred() {
    // Answered here, at the top of a pump, never inside a call of the view's
    // (a send that found the program dead).
    auto panels = std::move(orphan_panels_);
    auto drags = std::move(orphan_drags_);
    orphan_panels_.clear();
    orphan_drags_.clear();
    const bool report = death_to_report_;
    death_to_report_ = false;
    for (auto& done : panels)
        if (done) done(std::nullopt);
    for (auto& done : drags)
        if (done) done(false);
    // The page is gone with the program: the editor hears of it as of a web
    // process.
    if (report && events_ != nullptr) events_->on_web_process_died();
}

void RemoteToolkit::schedule_restart() {
    // A growing pause, and never more than the starts a minute allows.
    ++deaths_in_a_row_;
    // The pause doubles from 250 ms: the first death waits 250, the second 500, the third 1000 and
    // the sixth 8000. From the seventh on the shift stays at 6, which gives 16000 and is cut to 15
    // seconds.
    auto due =
        Clock::now() + std::min<std::chrono::milliseconds>(
                           std::chrono::milliseconds(250 << std::min(deaths_in_a_row_ - 1, 6)),
                           std::chrono::seconds(15));
    if (starts_.size() >= static_cast<std::size_t>(MAX_STARTS_PER_MINUTE)) {
        // The next start has to come at least a minute after the one that lies
        // MAX_STARTS_PER_MINUTE back. With a limit of 3 and starts at 0, 10 and 20 s, the next is
        // due no earlier than 60 s.
        const auto window_end =
            starts_[starts_.size() - MAX_STARTS_PER_MINUTE] + std::chrono::minutes(1);
        due = std::max(due, window_end);
    }
    restart_at_ = due;
}

// Ends a program that failed and plans the next one. `hung` skips the wait for a voluntary exit. A
// second call for the same death returns at once, since both pid_ and fd_ are already cleared.
void RemoteToolkit::died(const std::string& why, bool hung) {
    if (pid_ < 0 && fd_ < 0) return;
    // The hook is told while the number still means this socket; once closed, the number can be
    // reused for another file.
    if (fd_ >= 0 && fd_hook_) fd_hook_(fd_, false);
    // Must be read before end_program, which clears view_sent_. A death that is not yet reported
    // stays noted.
    death_to_report_ = death_to_report_ || view_sent_;
    const std::string how = end_program(hung);
    // Sets restart_at_, which the log line below reads.
    schedule_restart();
    const auto wait_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(*restart_at_ - Clock::now()).count();
    logs::error_log("the editor program ended (" + how + "): " + why + "; started again in " +
                    std::to_string(std::max<long long>(wait_ms, 0)) + " ms");
    uri_.clear();
    fail_pending();
}

// Queues a frame and writes what the socket accepts now. It may end in died(), so after a send a
// caller must not assume that fd_ is still open.
void RemoteToolkit::send(std::optional<std::string> frame) {
    if (fd_ < 0) return; // dropped: a program started later is told everything anew
    if (!frame) {
        logs::error_log("a message to the editor program was too long and was dropped");
        return;
    }
    // A program that no longer reads would otherwise let the queue grow without limit. It is
    // treated as hung and killed without a grace period.
    if (queued() + frame->size() > MAX_QUEUE) {
        died("it stopped reading (more than " + std::to_string(MAX_QUEUE >> 20) +
                 " MiB waited for it)",
             true);
        return;
    }
    if (out_start_ > 0 && out_start_ == out_.size()) {
        out_.clear();
        out_start_ = 0;
    }
    out_ += *frame;
    flush();
}

void RemoteToolkit::flush() {
    while (fd_ >= 0 && out_start_ < out_.size()) {
        // MSG_NOSIGNAL turns a write to a closed socket into an EPIPE error; without it SIGPIPE
        // could end the whole host.
        const ssize_t n = ::send(fd_, out_.data() + out_start_, out_.size() - out_start_,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out_start_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The socket's buffer is full: the rest stays in out_ for the next send or pump.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        died(std::string("its socket failed: ") + std::strerror(errno));
        return;
    }
    if (out_start_ == out_.size()) {
        out_.clear();
        out_start_ = 0;
    } else if (out_start_ > (1u << 20)) {
        // Sent bytes are cut off only after more than 1 MiB of them, so that small partial writes
        // do not each move the whole remaining queue.
        out_.erase(0, out_start_);
        out_start_ = 0;
    }
}

// Does nothing without a configuration, without a program, or when this program already has its
// view, so it can be called after every start.
void RemoteToolkit::send_create_view() {
    if (!config_ || fd_ < 0 || view_sent_) return;
    const ViewConfig& c = *config_;
    // Set before the send, which can find the program dead: died() must see the flag to report the
    // loss and then clear it. Set afterwards, it would stay true with no program behind it.
    view_sent_ = true;
    send(finish(wire::Writer(wire::Kind::CreateView)
                    .u64(c.parent)
                    .u32(c.width)
                    .u32(c.height)
                    .u32(c.background & 0xFFFFFF)
                    .text(c.start_url)
                    .texts(c.scripts)));
}

std::unique_ptr<WebView> RemoteToolkit::create_view(const ViewConfig& config, ViewEvents& events,
                                                    std::string& error) {
    if (view_ != nullptr) {
        error = "the editor program shows a view already";
        return nullptr;
    }
    // One view per program: a second one after the first was deleted gets
    // a program of its own.
    if (view_sent_) {
        if (fd_hook_ && fd_ >= 0) fd_hook_(fd_, false);
        end_program();
        if (!spawn()) schedule_restart();
    }
    // A program that is down but due to restart is good enough: the view is returned now, and pump
    // sends its configuration after the start.
    if (fd_ < 0 && !restart_at_) {
        error = "the editor program is not running";
        return nullptr;
    }
    auto view = std::make_unique<RemoteView>(*this);
    // Plain pointers without ownership. The view's destructor clears them through view_deleted, so
    // the toolkit and `events` must both outlive the view.
    view_ = view.get();
    config_ = config;
    events_ = &events;
    send_create_view();
    return view;
}

// Called from the view's destructor. The program keeps running and view_sent_ stays set, so the
// next create_view replaces it.
void RemoteToolkit::view_deleted(RemoteView* view) {
    if (view != view_) return;
    view_ = nullptr;
    events_ = nullptr;
    config_.reset();
    death_to_report_ = false;
    // Its panels and drags close without an answer.
    panels_.clear();
    drags_.clear();
    orphan_panels_.clear();
    orphan_drags_.clear();
}

// One turn of the toolkit's work: overdue callbacks first, then either a due restart or reading,
// HTTP requests and writing. It has to be called repeatedly, since restarts and deferred answers
// happen only here.
void RemoteToolkit::pump() {
    deliver_deferred();
    if (fd_ < 0) {
        if (restart_at_ && Clock::now() >= *restart_at_) {
            // After a start the view is sent again from config_, if there still is one. Reading
            // begins with the next call.
            if (spawn())
                send_create_view();
            else
                schedule_restart();
        }
        return;
    }
    read_all();
    // read_all may have found the program dead, or a handler's send may have.
    if (fd_ < 0) return;
    // The update check's requests wait for a program that shows a view.
    if (view_sent_)
        for (auto& [id, request] : relay()->take(this)) {
            std::vector<std::string> headers;
            for (const auto& h : request->headers) {
                headers.push_back(h.name);
                headers.push_back(h.value);
            }
            auto frame =
                finish(wire::Writer(wire::Kind::HttpGet).u32(id).text(request->url).texts(headers));
            if (!frame) {
                // A request too long for a frame is answered as failed at once; its worker would
                // otherwise wait out HTTP_WAIT.
                relay()->answer(this, id, std::nullopt);
                continue;
            }
            send(std::move(frame));
            // take marked the whole batch as this toolkit's, so died() has already failed the
            // requests that were not sent yet.
            if (fd_ < 0) return;
        }
    flush();
}

// Reads until the socket is empty or the limit is reached, handling complete frames after each
// read; an unfinished one waits in in_. Full buffers of 64 KiB reach the 4 MiB limit after 64
// rounds.
void RemoteToolkit::read_all() {
    char buffer[65536];
    std::size_t total = 0;
    while (fd_ >= 0 && total < READ_PER_PUMP) {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Zero bytes means the other end was closed; errno says nothing in that case.
        if (n <= 0) {
            died(n == 0 ? "its socket closed"
                        : std::string("its socket failed: ") + std::strerror(errno));
            return;
        }
        total += static_cast<std::size_t>(n);
        in_.append(buffer, static_cast<std::size_t>(n));
        // A handler can send, and a failed send ends the program, so fd_ is checked again before
        // each frame.
        while (fd_ >= 0) {
            std::optional<wire::Frame> frame = in_.next();
            if (!frame) break;
            if (!handle(*frame)) {
                died("it sent a malformed message");
                return;
            }
        }
        // Checked after the loop, so the good frames that came before the bad one are still
        // handled.
        if (fd_ >= 0 && in_.broken()) {
            died("it sent a message too long or of no known kind");
            return;
        }
    }
}

// Acts on one frame; false means it is malformed, and read_all then ends the program. Each case
// reads all its fields and checks complete() before it changes or calls anything, so a bad frame
// has no partial effect.
bool RemoteToolkit::handle(const wire::Frame& frame) {
    wire::Reader r(frame.body);
    using wire::Kind;
    switch (frame.kind) {
    case Kind::ViewFailed: {
        std::string error = r.text();
        if (!r.complete()) return false;
        logs::error_log("the editor program could not show the editor: " + error);
        return true; // the program ends, and is reported when its socket closes
    }
    case Kind::LoadStarted:
    case Kind::LoadFinished: {
        std::string uri = r.text();
        if (!r.complete()) return false;
        // Stored before the event, so uri_ is already up to date when the listener runs.
        uri_ = std::move(uri);
        if (events_ != nullptr) {
            if (frame.kind == Kind::LoadStarted)
                events_->on_load_started();
            else
                events_->on_load_finished();
        }
        return true;
    }
    case Kind::Drawn:
        if (!r.complete()) return false;
        // The next death then starts again at the 250 ms pause. The limit of starts per minute
        // still holds.
        deaths_in_a_row_ = 0; // a program that paints is a healthy one
        if (events_ != nullptr) events_->on_drawn();
        return true;
    case Kind::Message: {
        std::string text = r.text();
        if (!r.complete()) return false;
        if (events_ != nullptr) events_->on_message(text);
        return true;
    }
    case Kind::WebProcessDied:
        if (!r.complete()) return false;
        if (events_ != nullptr) events_->on_web_process_died();
        return true;
    case Kind::PanelDone: {
        const std::uint32_t id = r.u32();
        const bool chosen = r.u8() != 0;
        std::string path = r.text();
        if (!r.complete()) return false;
        auto it = panels_.find(id);
        if (it == panels_.end()) return true; // its view is gone
        // The callback is taken out and its entry erased before it runs, because it may open
        // another panel or delete the view, and both change panels_.
        FilePanelDone done = std::move(it->second);
        panels_.erase(it);
        if (done) done(chosen ? std::optional<std::string>(std::move(path)) : std::nullopt);
        return true;
    }
    case Kind::DragDone: {
        const std::uint32_t id = r.u32();
        const bool started = r.u8() != 0;
        if (!r.complete()) return false;
        auto it = drags_.find(id);
        if (it == drags_.end()) return true;
        auto done = std::move(it->second);
        drags_.erase(it);
        if (done) done(started);
        return true;
    }
    case Kind::HttpDone: {
        const std::uint32_t id = r.u32();
        const bool ok = r.u8() != 0;
        const std::uint32_t status = r.u32();
        std::string body = r.text();
        if (!r.complete()) return false;
        std::optional<update::HttpResponse> response;
        if (ok) response = update::HttpResponse{static_cast<long>(status), std::move(body)};
        // The relay ignores the answer if the worker has given up or the request belongs to
        // another toolkit.
        relay()->answer(this, id, std::move(response));
        return true;
    }
    case Kind::Log: {
        const std::uint8_t which = r.u8();
        std::string text = r.text();
        // The range check comes before the cast and relies on Fault having the highest value in
        // LogKind.
        if (!r.complete() || which > static_cast<std::uint8_t>(wire::LogKind::Fault)) return false;
        switch (static_cast<wire::LogKind>(which)) {
        case wire::LogKind::Error:
            logs::error_log(text);
            break;
        case wire::LogKind::Drag:
            logs::drag_log(text);
            break;
        case wire::LogKind::Fault:
            log_program_fault(text);
            break;
        }
        return true;
    }
    default:
        return false; // a kind only the plug-in sends
    }
}

// Every toolkit returns the same relay, so a request made through this client may be served by
// another editor's program.
std::shared_ptr<update::HttpClient> RemoteToolkit::http_client() {
    return relay();
}

// ---------------------------------------------------------------------------
// RemoteView

RemoteView::~RemoteView() {
    kit_.view_deleted(this);
}

// Without a running program the script is dropped, not kept for the restart; only the scripts in
// the configuration are sent again.
void RemoteView::evaluate(const std::string& script) {
    kit_.send(finish(wire::Writer(wire::Kind::Evaluate).text(script)));
}

void RemoteView::set_size(std::uint32_t width, std::uint32_t height) {
    // The stored size is updated even while no program runs, so a view created after a restart
    // opens at the current size.
    if (kit_.config_) {
        kit_.config_->width = width;
        kit_.config_->height = height;
    }
    if (kit_.view_sent_)
        kit_.send(finish(wire::Writer(wire::Kind::SetSize).u32(width).u32(height)));
}

void RemoteView::show_file_panel(const FilePanel& panel, FilePanelDone done) {
    if (kit_.fd_ < 0) {
        kit_.orphan_panels_.push_back(std::move(done)); // answered by the next pump
        return;
    }
    const std::uint32_t id = kit_.next_id_++;
    // Registered before the send: if that finds the program dead, fail_pending has to find the
    // callback here to get it answered.
    kit_.panels_[id] = std::move(done);
    kit_.send(finish(wire::Writer(wire::Kind::ShowPanel)
                         .u32(id)
                         .u8(panel.kind == FilePanel::Kind::Save ? 1 : 0)
                         .text(panel.title)
                         .text(panel.folder)
                         .text(panel.filter_name)
                         .text(panel.extension)));
}

void RemoteView::begin_file_drag(const std::string& path, std::function<void(bool)> done) {
    if (kit_.fd_ < 0) {
        logs::drag_log("no drag: the editor program is not running");
        kit_.orphan_drags_.push_back(std::move(done)); // answered by the next pump
        return;
    }
    // Panels and drags draw from one counter, but each answer is looked up in the map of its own
    // kind.
    const std::uint32_t id = kit_.next_id_++;
    kit_.drags_[id] = std::move(done);
    kit_.send(finish(wire::Writer(wire::Kind::BeginDrag).u32(id).text(path)));
}

} // namespace editor
