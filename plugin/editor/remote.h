#pragma once
// The product's toolkit: the editor program tonwick-editor, started for one
// editor at gui.create and spoken to over one end of a socket pair in the
// frames of editor_protocol.h. GTK, GLib, WebKit, X11 and the HTTPS client
// live in that program; the host's process holds only this socket, never a
// thread of ours and never a signal handler.
//
// Driven by the host: `pump` reads what arrived and writes what waits,
// without blocking, from the host's timer and from its fd callback. A program
// that ends, sends a frame too long or malformed, or stops reading (its
// write queue past MAX_QUEUE) is taken for dead: killed, reaped, logged, its
// view told as of a web-process death, and started again with a backoff
// (at most MAX_STARTS_PER_MINUTE starts a minute).

#include "editor_protocol.h"
#include "view.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace editor {

// The program's file name, looked for in the folder of the plug-in's file.
inline constexpr const char* PROGRAM_FILE = "tonwick-editor";
// Bytes waiting for the program beyond which it is taken for hung.
inline constexpr std::size_t MAX_QUEUE = 16u << 20;
inline constexpr int MAX_STARTS_PER_MINUTE = 4;
// How long an ending program may take before it is killed.
inline constexpr std::chrono::milliseconds REAP_WAIT{300};
// How long the update check's request waits for the program's answer.
inline constexpr std::chrono::seconds HTTP_WAIT{30};

class RemoteView;

class RemoteToolkit final : public Toolkit {
  public:
    // `program`: the path of the editor program (the tests give a fake).
    explicit RemoteToolkit(std::string program);
    ~RemoteToolkit() override;
    RemoteToolkit(const RemoteToolkit&) = delete;
    RemoteToolkit& operator=(const RemoteToolkit&) = delete;

    bool start(const Services& services) override;
    std::unique_ptr<WebView> create_view(const ViewConfig& config, ViewEvents& events,
                                         std::string& error) override;
    void pump() override;
    std::shared_ptr<update::HttpClient> http_client() override;
    void watch_fd(FdHook hook) override;

    // The running program's process id, -1 while none runs.
    pid_t pid() const { return pid_; }
    // Starts in the last minute, the first included.
    int recent_starts() const;
    // When the next start is due, while none runs.
    std::optional<std::chrono::steady_clock::time_point> restart_due() const { return restart_at_; }
    // Moves the next start to now (the tests' clock).
    void restart_now_for_test();
    // Bytes waiting to be written.
    std::size_t queued() const { return out_.size() - out_start_; }

  private:
    friend class RemoteView;

    bool spawn();
    void send(std::optional<std::string> frame);
    void flush();
    void read_all();
    bool handle(const wire::Frame& frame);
    void send_create_view();
    // Ends the program (socket closed, a short wait unless `at_once`, then
    // SIGKILL) and reaps it; answers how it ended.
    std::string end_program(bool at_once = false);
    // The program is gone: logged, pending answers given, the view told,
    // the next start scheduled.
    // `hung`: it reads nothing, so it is killed without waiting for it.
    void died(const std::string& why, bool hung = false);
    void schedule_restart();
    void view_deleted(RemoteView* view);
    // Hands the program's unanswered panels and drags to the next pump.
    void fail_pending();
    void deliver_deferred();

    const std::string program_;
    Services services_;
    FdHook fd_hook_;
    pid_t pid_ = -1;
    int fd_ = -1;
    wire::FrameBuffer in_;
    std::string out_;
    std::size_t out_start_ = 0;
    // The view this program shows, the config to show it again after a
    // restart, and its events.
    RemoteView* view_ = nullptr;
    std::optional<ViewConfig> config_;
    ViewEvents* events_ = nullptr;
    bool view_sent_ = false; // CreateView went to the running program
    std::string uri_;
    std::uint32_t next_id_ = 1; // of panels and drags
    std::map<std::uint32_t, FilePanelDone> panels_;
    std::map<std::uint32_t, std::function<void(bool)>> drags_;
    std::vector<FilePanelDone> orphan_panels_;
    std::vector<std::function<void(bool)>> orphan_drags_;
    bool death_to_report_ = false;
    std::deque<std::chrono::steady_clock::time_point> starts_;
    std::optional<std::chrono::steady_clock::time_point> restart_at_;
    int deaths_in_a_row_ = 0;
};

// The web view the program shows; the toolkit outlives it.
class RemoteView final : public WebView {
  public:
    explicit RemoteView(RemoteToolkit& kit) : kit_(kit) {}
    ~RemoteView() override;
    void evaluate(const std::string& script) override;
    void set_size(std::uint32_t width, std::uint32_t height) override;
    std::string uri() const override { return kit_.uri_; }
    void show_file_panel(const FilePanel& panel, FilePanelDone done) override;
    void begin_file_drag(const std::string& path, std::function<void(bool)> done) override;

  private:
    RemoteToolkit& kit_;
};

} // namespace editor
