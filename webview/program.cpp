/*
 * Decodes the plug-in's frames, carries out each request with one web view or an HTTPS client, and
 * sends results and the view's events back over the same channel. A frame enters through handle,
 * which reads its fields and then either acts on them or ends the channel through malformed.
 * Panel, drag and HTTP requests carry an id that their answer repeats, so answers need not come in
 * the order of the requests. HTTP requests block on threads of their own and post their results to
 * the default main context.
 */
#include "program.h"

#include "fault.h"

#include <cstdlib>
#include <thread>

namespace webview {

using wire::Kind;
using wire::Writer;

// The channel's callbacks and alive_ hold this object's address, so it must stay where it was
// built.
Program::Program(int fd, std::function<void(const std::string&)> on_end)
    : on_end_(std::move(on_end)), channel_(
                                      fd, [this](wire::Frame& frame) { handle(frame); },
                                      [this](const std::string& why) {
                                          // Calling an empty std::function would throw.
                                          if (on_end_) on_end_(why);
                                      }),
      alive_(std::make_shared<Program*>(this)) {}

// HTTP jobs share alive_ and may outlast this object; the null tells them to drop their response.
// The view goes here, before any member is destroyed, because it was given a reference to this
// object and its callbacks use channel_.
Program::~Program() {
    *alive_ = nullptr;
    view_.reset();
}

// The cut counts bytes: a text of 70000 goes out as its first 65536.
void Program::log(wire::LogKind which, std::string_view text) {
    // A line longer than a frame holds is cut: the log is for reading.
    constexpr std::size_t MAX_LINE = 64 * 1024;
    channel_.send(std::move(
        Writer(Kind::Log).u8(static_cast<std::uint8_t>(which)).text(text.substr(0, MAX_LINE))));
}

// The ViewFailed frame must be queued before the channel is ended, or the plug-in would not learn
// the reason from it.
void Program::fail(const std::string& error) {
    channel_.send(std::move(Writer(Kind::ViewFailed).text(error)));
    channel_.end(error);
}

void Program::malformed(const std::string& why) {
    channel_.end(why, true);
}

void Program::handle(wire::Frame& frame) {
    // In the cases below, break leads to the malformed call after the switch, while return means
    // the frame was dealt with.
    wire::Reader fields(frame.body);
    // Every field is read before anything is done, so that a frame with
    // fields missing or left over changes nothing.
    switch (frame.kind) {
    case Kind::CreateView: {
        create_view(fields);
        return;
    }
    case Kind::Evaluate: {
        std::string script = fields.text();
        if (!fields.complete()) break;
        // A script that comes before the view exists, or after its creation failed, is dropped
        // without an answer.
        if (view_) view_->evaluate(script);
        return;
    }
    case Kind::SetSize: {
        const std::uint32_t width = fields.u32(), height = fields.u32();
        if (!fields.complete()) break;
        if (view_) view_->set_size(width, height);
        return;
    }
    case Kind::ShowPanel: {
        const std::uint32_t id = fields.u32();
        const std::uint8_t kind = fields.u8();
        FilePanel panel;
        panel.title = fields.text();
        panel.folder = fields.text();
        panel.filter_name = fields.text();
        panel.extension = fields.text();
        // Only 0 (open) and 1 (save) are valid kinds; a 2 ends the channel instead of being taken
        // for a save.
        if (!fields.complete() || kind > 1) break;
        panel.kind = kind == 0 ? FilePanel::Kind::Open : FilePanel::Kind::Save;
        // The id is captured by value because the panel may answer long after this frame is gone.
        // The flag byte tells a cancelled panel from a chosen path: a cancel goes out as id, 0 and
        // an empty text.
        auto answer = [this, id](std::optional<std::string> path) {
            channel_.send(std::move(Writer(Kind::PanelDone)
                                        .u32(id)
                                        .u8(path.has_value() ? 1 : 0)
                                        .text(path.value_or(""))));
        };
        if (view_)
            view_->show_file_panel(panel, answer);
        else
            answer(std::nullopt);
        return;
    }
    case Kind::BeginDrag: {
        const std::uint32_t id = fields.u32();
        std::string path = fields.text();
        if (!fields.complete()) break;
        const bool started = view_ && view_->begin_file_drag(path);
        channel_.send(std::move(Writer(Kind::DragDone).u32(id).u8(started ? 1 : 0)));
        return;
    }
    case Kind::HttpGet: {
        const std::uint32_t id = fields.u32();
        std::string url = fields.text();
        std::vector<std::string> list = fields.texts();
        // Names and values alternate in one flat list, so four texts make two headers and three
        // are refused. The check also keeps list[i + 1] below within bounds.
        if (!fields.complete() || list.size() % 2 != 0) break;
        std::vector<HttpHeader> headers;
        for (std::size_t i = 0; i < list.size(); i += 2)
            headers.push_back({std::move(list[i]), std::move(list[i + 1])});
        http_get(id, std::move(url), std::move(headers));
        return;
    }
    default:
        // The program's own kinds never come from the plug-in.
        malformed("a frame of kind " + std::to_string(static_cast<int>(frame.kind)) +
                  " came from the plug-in, which never sends it");
        return;
    }
    malformed("a frame of kind " + std::to_string(static_cast<int>(frame.kind)) +
              " came with fields missing or left over");
}

void Program::create_view(wire::Reader& fields) {
    ViewConfig config;
    config.parent = static_cast<unsigned long>(fields.u64());
    config.width = fields.u32();
    config.height = fields.u32();
    config.background = fields.u32();
    config.start_url = fields.text();
    config.scripts = fields.texts();
    if (!fields.complete()) {
        malformed("CreateView came with fields missing or left over");
        return;
    }
    if (view_asked_) {
        malformed("CreateView came twice");
        return;
    }
    // Set before the attempt, so a second CreateView is refused even when the first one failed.
    view_asked_ = true;
    std::string error;
    view_ = WebView::create(config, *this, error);
    if (!view_) fail(error.empty() ? "the view could not be made" : error);
}

// Starts a detached thread and returns at once. The thread shares ownership of the client, so the
// client lives until the last request ends, even if this object goes first.
void Program::http_get(std::uint32_t id, std::string url, std::vector<HttpHeader> headers) {
    // Made on first use, on the main thread, as libcurl's set-up asks.
    if (!https_) https_ = std::make_shared<const HttpsClient>();
    struct Job {
        std::shared_ptr<Program*> alive;
        std::uint32_t id;
        std::optional<HttpResponse> response;
    };
    auto job = std::make_unique<Job>(Job{alive_, id, std::nullopt});
    std::thread([client = https_, job = std::move(job), url = std::move(url),
                 headers = std::move(headers)]() mutable {
        // An exception leaving a thread's function would terminate the process.
        try {
            job->response = client->get(url, headers);
        } catch (...) {
            job->response.reset(); // no memory: a failed request
        }
        // The answer is written from the main loop.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                fault::guarded("http answer", [&] {
                    // Read only now, when the answer is delivered, since the program may have been
                    // destroyed while the request ran.
                    Program* program = *j->alive;
                    if (program == nullptr) return;
                    // Any complete response counts, whatever its status: a 404 is sent as 1, 404
                    // and its body, a time-out as 0, 0 and an empty text.
                    const bool ok = j->response.has_value();
                    program->channel_.send(
                        std::move(Writer(Kind::HttpDone)
                                      .u32(j->id)
                                      .u8(ok ? 1 : 0)
                                      .u32(ok ? static_cast<std::uint32_t>(j->response->status) : 0)
                                      .text(ok ? j->response->body : std::string())));
                });
                return G_SOURCE_REMOVE;
            },
            job.release(), [](gpointer data) { delete static_cast<Job*>(data); });
    }).detach();
}

void Program::on_message(std::string_view text) {
    channel_.send(std::move(Writer(Kind::Message).text(text)));
}
void Program::on_load_started(std::string_view uri) {
    channel_.send(std::move(Writer(Kind::LoadStarted).text(uri)));
}
void Program::on_load_finished(std::string_view uri) {
    channel_.send(std::move(Writer(Kind::LoadFinished).text(uri)));
    // The standalone's check run plays its script in the page once loaded:
    // the page is in this process, not in the standalone's.
    static bool checked = false;
    const char* check = std::getenv("TWK_STANDALONE_CHECK");
    const char* script = std::getenv("TWK_TEST_JS");
    if (!checked && check != nullptr && *check != '\0' && script != nullptr && view_) {
        checked = true;
        view_->evaluate(script);
    }
}
void Program::on_drawn() {
    channel_.send(Writer(Kind::Drawn));
}
void Program::on_web_process_died() {
    logs::error_log("the editor's web process ended; the page is loaded again");
    channel_.send(Writer(Kind::WebProcessDied));
}

} // namespace webview
