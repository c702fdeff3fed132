#pragma once
// The program's end of the socket pair: frames read as the GLib loop sees
// bytes arrive, frames written without ever blocking. Writes wait in a
// bounded queue while the plug-in does not read; beyond the bound, or on a
// closed, failed or malformed stream, the channel ends.
//
// Main thread only.

#include "editor_protocol.h"

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace webview {

class Channel {
  public:
    // The most bytes waiting to be written.
    static constexpr std::size_t MAX_QUEUED = 32u << 20;

    // `on_frame` gets every whole frame in order; `on_end` is called once,
    // with why, when the stream ends (after it nothing more is read or
    // written). Takes `fd` (made non-blocking and close-on-exec here).
    Channel(int fd, std::function<void(wire::Frame&)> on_frame,
            std::function<void(const std::string& why)> on_end);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues one frame; a frame too large to build is dropped and logged.
    void send(wire::Writer&& frame);
    // Writes what the socket takes now, to be called before the program ends.
    void flush() noexcept;
    bool ended() const { return ended_; }
    // Stops reading and writing; with `tell`, the plug-in still gets a Log
    // line with why when the program flushes before it ends.
    void end(const std::string& why, bool tell = false);

  private:
    static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
    static gboolean on_writable(gint fd, GIOCondition condition, gpointer self);
    void read_available();
    void write_queued();

    int fd_ = -1;
    guint read_watch_ = 0;
    guint write_watch_ = 0;
    wire::FrameBuffer in_;
    std::deque<std::string> out_;
    std::size_t out_front_written_ = 0;
    std::size_t queued_ = 0;
    bool ended_ = false;
    std::function<void(wire::Frame&)> on_frame_;
    std::function<void(const std::string&)> on_end_;
};

} // namespace webview
