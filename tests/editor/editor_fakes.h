/*
 * Records what the editor does to its surroundings and plays back answers set in plain fields. The
 * toolkit owns the recordings and lends each view pointers to them, so they can still be read once
 * the view is gone. The host fills C function tables whose callbacks reach their object through
 * host_data and count or store each call. A test sets the answer fields, runs open_editor, and
 * then reads the recordings or fires the stored callbacks itself. ScratchHome must have set HOME
 * before error_lines can find the log.
 */
#pragma once
// Fakes behind the editor's faces: a toolkit whose views record the scripts
// they are given, and a host offering the gui, params and timer extensions
// with answers a test chooses. The engine is real.

#include "editor.h"
#include "http_client.h"
#include "plugin.h"
#include "view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fakes {

// The pointers are null until FakeToolkit::create_view fills them in. Apart from the destructor,
// the methods use them unchecked, so a view built by hand needs them set first.
struct FakeView : editor::WebView {
    std::vector<std::string>* scripts = nullptr;
    std::vector<editor::Size>* sizes = nullptr;
    std::string* address = nullptr;
    bool* alive = nullptr;
    std::function<void(const std::string&)> on_evaluate;

    ~FakeView() override {
        if (alive) *alive = false;
    }
    void evaluate(const std::string& script) override {
        // The hook runs before the script is stored, so while it runs the list holds only earlier
        // scripts.
        if (on_evaluate) on_evaluate(script);
        scripts->push_back(script);
    }
    void set_size(std::uint32_t w, std::uint32_t h) override { sizes->push_back({w, h}); }
    // The address is read through the pointer at every call, so a test can change the toolkit's
    // address under a live view.
    std::string uri() const override { return *address; }
    void show_file_panel(const editor::FilePanel& panel, editor::FilePanelDone done) override {
        // Nothing is answered here: the panel's callback waits in the list until a test calls it.
        panels->push_back({panel, std::move(done)});
    }
    // The answer waits for the test (FakeToolkit::answer_drags).
    void begin_file_drag(const std::string& path, std::function<void(bool)> done) override {
        drags->push_back(path);
        drag_answers->push_back(std::move(done));
    }

    struct Panel {
        editor::FilePanel panel;
        editor::FilePanelDone done;
    };
    std::vector<Panel>* panels = nullptr;
    std::vector<std::string>* drags = nullptr;
    std::vector<std::function<void(bool)>>* drag_answers = nullptr;
};

// A network that records what it is asked and gives one chosen reply.
struct FakeHttp : update::HttpClient {
    std::mutex mutex;
    std::vector<std::string> urls;
    std::optional<update::HttpResponse> reply; // nothing: no response

    std::optional<update::HttpResponse> get(const std::string& url,
                                            const std::vector<update::HttpHeader>&) override {
        // The lock covers both the list and the reply, so requests may come from several threads.
        // A test that reads or changes either while a request may be running should hold the same
        // mutex.
        const std::lock_guard lock(mutex);
        urls.push_back(url);
        return reply;
    }
};

// Must outlive its views, which keep pointers into it and write through one even in their
// destructor.
struct FakeToolkit : editor::Toolkit {
    std::vector<std::string> scripts; // every evaluation, all views
    std::vector<editor::Size> sizes;  // every set_size
    std::string address = "juce://juce.backend/";
    bool alive = false; // a view exists
    bool fail = false;  // create_view fails
    // File panels shown by any view, waiting for a test to answer them.
    std::vector<FakeView::Panel> panels;
    // Paths of the file drags the views were asked to start.
    std::vector<std::string> drags;
    std::vector<std::function<void(bool)>> drag_answers; // waiting for answer_drags
    // Answers every drag asked for, as the toolkit's loop does later.
    void answer_drags(bool started) {
        // The list is emptied before any callback runs. A drag started from inside a callback then
        // waits for the next call instead of growing the vector being looped over.
        auto answers = std::move(drag_answers);
        drag_answers.clear();
        for (auto& done : answers)
            done(started);
    }
    int pumps = 0;
    editor::ViewConfig config; // of the last view made
    // Not owned, and not cleared when the view goes, so use it only while the object passed to
    // create_view lives.
    editor::ViewEvents* events = nullptr;
    std::function<void(const std::string&)> on_evaluate;

    bool start(const editor::Services&) override { return true; }
    std::unique_ptr<editor::WebView> create_view(const editor::ViewConfig& c, editor::ViewEvents& e,
                                                 std::string& error) override {
        // Failing comes before any assignment, so config, events and alive keep their values from
        // the last successful call.
        if (fail) {
            error = "no display";
            return nullptr;
        }
        config = c;
        events = &e;
        alive = true;
        auto v = std::make_unique<FakeView>();
        v->scripts = &scripts;
        v->sizes = &sizes;
        v->address = &address;
        v->alive = &alive;
        v->panels = &panels;
        v->drags = &drags;
        v->drag_answers = &drag_answers;
        // Looks up the toolkit's hook at each call rather than copying it, so a test may set or
        // replace the hook after the view exists.
        v->on_evaluate = [this](const std::string& s) {
            if (on_evaluate) on_evaluate(s);
        };
        return v;
    }
    void pump() override { ++pumps; }
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    std::shared_ptr<update::HttpClient> http_client() override { return http; }
};

class FakeHost {
  public:
    explicit FakeHost(bool standalone = false) : standalone_(standalone) {
        host_.clap_version = {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION};
        // The callbacks are plain C function pointers and can't capture anything, so this pointer
        // is their only way back to the object.
        host_.host_data = this;
        host_.name = "editor test host";
        host_.vendor = host_.url = host_.version = "";
        host_.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            auto* self = static_cast<FakeHost*>(h->host_data);
            std::string name = id ? id : "";
            if (name == CLAP_EXT_PARAMS) return &self->params_;
            // The offer flags are read at each query. Changing one later does not take back a
            // table the plug-in has already fetched.
            if (name == CLAP_EXT_GUI && self->offer_gui) return &self->gui_;
            if (name == CLAP_EXT_TIMER_SUPPORT && self->offer_timers) return &self->timers_;
            if (name == TONWICK_EXT_STANDALONE && self->standalone_) return &self->standalone_ext_;
            if (name == CLAP_EXT_POSIX_FD_SUPPORT && self->offer_fds) return &self->fds_;
            // Offered only when the function is set, because the callback calls it unchecked and
            // an empty std::function throws.
            if (name == CLAP_EXT_THREAD_CHECK && self->is_main_thread) return &self->thread_check_;
            return nullptr;
        };
        host_.request_restart = host_.request_process = [](const clap_host_t*) {};
        // Only counted: the main-thread callback never runs by itself, so a test must make that
        // call.
        host_.request_callback = [](const clap_host_t* h) { ++self(h)->callbacks_requested; };
        fds_.register_fd = [](const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
            auto* s = self(h);
            // A second registration of the same descriptor is refused and the first flags stay.
            if (s->fds.count(fd) != 0) return false;
            s->fds[fd] = flags;
            return true;
        };
        fds_.modify_fd = [](const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
            auto* s = self(h);
            if (s->fds.count(fd) == 0) return false;
            s->fds[fd] = flags;
            return true;
        };
        fds_.unregister_fd = [](const clap_host_t* h, int fd) {
            return self(h)->fds.erase(fd) == 1;
        };
        thread_check_.is_main_thread = [](const clap_host_t* h) {
            auto* s = self(h);
            ++s->thread_checks;
            return s->is_main_thread();
        };
        thread_check_.is_audio_thread = [](const clap_host_t*) { return false; };
        params_.rescan = [](const clap_host_t*, clap_param_rescan_flags) {};
        params_.clear = [](const clap_host_t*, clap_id, clap_param_clear_flags) {};
        params_.request_flush = [](const clap_host_t* h) { ++self(h)->flushes; };
        gui_.resize_hints_changed = [](const clap_host_t* h) { ++self(h)->hint_changes; };
        gui_.request_resize = [](const clap_host_t* h, std::uint32_t w, std::uint32_t hh) {
            auto* s = self(h);
            // The request is stored first, then the hook runs, and the answer is read last. The
            // hook can therefore call back into the plug-in in the middle of a request, or still
            // change accept_resize.
            s->resizes.push_back({w, hh});
            if (s->during_resize) s->during_resize();
            return s->accept_resize;
        };
        gui_.request_show = gui_.request_hide = [](const clap_host_t*) { return true; };
        gui_.closed = [](const clap_host_t*, bool) {};
        timers_.register_timer = [](const clap_host_t* h, std::uint32_t period, clap_id* id) {
            auto* s = self(h);
            *id = s->next_timer++;
            // Only the period is noted and no timer fires by itself. Ids count up and are not
            // reused, so unregistering an old one returns false.
            s->timers[*id] = period;
            return true;
        };
        timers_.unregister_timer = [](const clap_host_t* h, clap_id id) {
            return self(h)->timers.erase(id) == 1;
        };
        standalone_ext_.show_settings = [](const clap_host_t* h) { ++self(h)->settings_shown; };
        // Answers `settings_reply` the way the application does: as much as
        // fits, always terminated, and the length the whole reply needs.
        standalone_ext_.audio_midi_settings = [](const clap_host_t* h, const char* request,
                                                 char* reply, std::size_t capacity) -> std::size_t {
            auto* s = self(h);
            s->settings_requests.push_back({request, capacity});
            const std::string& text = s->settings_reply;
            // With the reply "abc" and a capacity of 3, n is 2, "ab" and the terminator are
            // written, and 4 is returned. A null buffer or zero capacity writes nothing but still
            // returns the length, and the test for zero keeps capacity - 1 from wrapping.
            if (reply != nullptr && capacity > 0) {
                const std::size_t n = std::min(text.size(), capacity - 1);
                std::copy_n(text.data(), n, reply);
                reply[n] = '\0';
            }
            return text.size() + 1;
        };
    }
    // A copy's host_data would still point at the original, so its callbacks would record there.
    FakeHost(const FakeHost&) = delete;
    const clap_host_t* get() const { return &host_; }
    HostPtr ptr() const { return HostPtr{&host_}; }

    int flushes = 0;
    int hint_changes = 0;
    std::vector<editor::Size> resizes;
    bool accept_resize = true;
    std::function<void()> during_resize;
    bool offer_gui = true;
    bool offer_timers = true;
    std::map<clap_id, std::uint32_t> timers;
    clap_id next_timer = 1;
    // "clap.posix-fd-support": the descriptors registered, with their flags.
    bool offer_fds = false;
    std::map<int, clap_posix_fd_flags_t> fds;
    // "clap.thread-check", offered when set; how often it was asked.
    std::function<bool()> is_main_thread;
    std::atomic<int> thread_checks{0};
    // request_callback calls (from any thread).
    std::atomic<int> callbacks_requested{0};
    // The standalone extension: its settings window and settings requests.
    int settings_shown = 0;
    struct SettingsRequest {
        std::string request;
        std::size_t capacity = 0;
    };
    std::vector<SettingsRequest> settings_requests;
    std::string settings_reply;

  private:
    static FakeHost* self(const clap_host_t* h) { return static_cast<FakeHost*>(h->host_data); }
    bool standalone_;
    clap_host_t host_{};
    clap_host_params_t params_{};
    clap_host_gui_t gui_{};
    clap_host_timer_support_t timers_{};
    clap_host_standalone_t standalone_ext_{};
    clap_host_posix_fd_support_t fds_{};
    clap_host_thread_check_t thread_check_{};
};

// A scratch HOME for every test, with the Logs folder.
class ScratchHome : public ::testing::Environment {
  public:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/tonwick-editor-test-XXXXXX";
        home = mkdtemp(pattern);
        // GoogleTest sets an environment up once around the whole run, not per test, so files left
        // by one test are still there for the next.
        setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        // The error_code form keeps a failed removal from throwing during teardown.
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    static inline std::filesystem::path home;
};

// The lines of the plug-in's error log in the scratch HOME, each without its
// time.
inline std::vector<std::string> error_lines() {
    // A log that does not exist yet fails to open and gives an empty list.
    std::ifstream in(ScratchHome::home / "Library" / "Logs" / "Tonwick-errors.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

inline std::size_t lines_holding(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t n = 0;
    // Adds one per matching line, however often the part occurs in it.
    for (const auto& l : lines)
        n += l.find(part) != std::string::npos;
    return n;
}

// Opens the editor in `parent` as a host does: create, size, parent, show.
inline bool open_editor(const clap_plugin_t* plugin, const clap_plugin_gui_t* gui,
                        unsigned long parent) {
    // Stops at the first refusal and undoes nothing, so after a failure past create the caller
    // still has to destroy the gui.
    if (!gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false)) return false;
    if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) return false;
    std::uint32_t w = 0, h = 0;
    // Only the success of the call matters here; the size itself is not used.
    if (!gui->get_size(plugin, &w, &h)) return false;
    clap_window_t window{CLAP_WINDOW_API_X11, {}};
    window.x11 = parent;
    if (!gui->set_parent(plugin, &window)) return false;
    return gui->show(plugin);
}

} // namespace fakes
