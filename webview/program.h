#pragma once
// The program's half of the conversation: each frame from the plug-in
// carried out on the one view, each event of the view sent back.
//
// Main thread only; the HTTPS requests run on worker threads and their
// answers are written from the main loop.

#include "channel.h"
#include "https_client.h"
#include "web_view.h"

#include <memory>
#include <string>

namespace webview {

class Program final : public ViewEvents {
  public:
    // Reads and writes `fd`; `on_end` is called once when the program should
    // end (the socket closed or failed, a malformed frame, a view that could
    // not be made).
    Program(int fd, std::function<void(const std::string& why)> on_end);
    ~Program() override;

    // Sends a line of the program's logs to the plug-in.
    void log(wire::LogKind which, std::string_view text);
    // Tells the plug-in no view can be made here (the toolkit did not start)
    // and ends.
    void fail(const std::string& error);
    void flush() noexcept { channel_.flush(); }

    void on_message(std::string_view text) override;
    void on_load_started(std::string_view uri) override;
    void on_load_finished(std::string_view uri) override;
    void on_drawn() override;
    void on_web_process_died() override;

  private:
    void handle(wire::Frame& frame);
    void create_view(wire::Reader& fields);
    void http_get(std::uint32_t id, std::string url, std::vector<HttpHeader> headers);
    void malformed(const std::string& why);

    std::function<void(const std::string&)> on_end_;
    Channel channel_;
    std::unique_ptr<WebView> view_;
    bool view_asked_ = false;
    std::shared_ptr<const HttpsClient> https_;
    // Lives while requests of this program run; a worker whose answer comes
    // after the program ended finds it gone.
    std::shared_ptr<Program*> alive_;
};

} // namespace webview
