/*
 * Carries frames both ways over one socket inside the GLib main loop. Incoming bytes go from
 * on_readable() through read_available() into in_, which cuts them into frames for on_frame_.
 * Outgoing frames enter out_ in send(), and write_queued() drains it at once or later from
 * on_writable(). Socket failures, a closed peer and an overfull queue meet in end(), which leaves
 * unsent frames for a final flush().
 */
#include "channel.h"

#include "fault.h"

#include <glib-unix.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace webview {

Channel::Channel(int fd, std::function<void(wire::Frame&)> on_frame,
                 std::function<void(const std::string&)> on_end)
    : fd_(fd), on_frame_(std::move(on_frame)), on_end_(std::move(on_end)) {
    // WebKit's processes must not hold the plug-in's socket open after us.
    fcntl(fd_, F_SETFD, fcntl(fd_, F_GETFD) | FD_CLOEXEC);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // A hang-up or error wakes the read too, so recv() reports it and the stream ends there.
    read_watch_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                on_readable, this);
}

Channel::~Channel() {
    // Both watches hold a bare pointer to this object, so they go before it does, and before the
    // descriptor they poll is closed.
    if (read_watch_ != 0) g_source_remove(read_watch_);
    if (write_watch_ != 0) g_source_remove(write_watch_);
    if (fd_ >= 0) close(fd_);
}

void Channel::end(const std::string& why, bool tell) {
    if (ended_) return;
    if (tell) {
        // Only queued, behind the waiting frames: write_queued() stops once ended_ is set, so
        // flush() alone can still write this line.
        wire::Writer log(wire::Kind::Log);
        log.u8(static_cast<std::uint8_t>(wire::LogKind::Error))
            .text("the editor program ends: " + why);
        if (auto line = std::move(log).finish()) out_.push_back(std::move(*line));
    }
    // Set before on_end_ runs, so a send() or end() made from that callback returns at once.
    ended_ = true;
    if (read_watch_ != 0) g_source_remove(std::exchange(read_watch_, 0));
    if (write_watch_ != 0) g_source_remove(std::exchange(write_watch_, 0));
    if (on_end_) on_end_(why);
}

void Channel::send(wire::Writer&& frame) {
    if (ended_) return;
    std::optional<std::string> bytes = std::move(frame).finish();
    if (!bytes) {
        // Not sent as a Log frame: a log line too long would loop here.
        logs::error_log("a frame too large for the protocol was dropped");
        return;
    }
    // The new frame counts too: with 31 MiB waiting, a 2 MiB frame ends the channel.
    if (queued_ + bytes->size() > MAX_QUEUED) {
        end("the plug-in reads nothing: more than 32 MiB wait to be written", true);
        return;
    }
    queued_ += bytes->size();
    out_.push_back(std::move(*bytes));
    write_queued();
}

void Channel::write_queued() {
    while (!out_.empty() && !ended_) {
        const std::string& front = out_.front();
        const ssize_t n = ::send(fd_, front.data() + out_front_written_,
                                 front.size() - out_front_written_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            end("the socket failed to write");
            return;
        }
        // A partial write keeps its place: if 60 of 100 bytes go out, the next send starts at byte
        // 60 and 40 stay counted in queued_.
        out_front_written_ += static_cast<std::size_t>(n);
        queued_ -= static_cast<std::size_t>(n);
        if (out_front_written_ == front.size()) {
            out_.pop_front();
            out_front_written_ = 0;
        }
    }
    if (ended_) return;
    // The write watch exists only while bytes wait; on a writable socket it would otherwise wake
    // the loop without pause.
    if (!out_.empty() && write_watch_ == 0)
        write_watch_ = g_unix_fd_add(fd_, G_IO_OUT, on_writable, this);
    else if (out_.empty() && write_watch_ != 0)
        g_source_remove(std::exchange(write_watch_, 0));
}

void Channel::flush() noexcept {
    if (fd_ < 0) return;
    // Briefly blocking: the program is about to end, the plug-in may still
    // want the last words (a Log, ViewFailed).
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    struct timeval limit {
        0, 200000
    };
    // The 0.2 seconds limit each send, not the whole flush; a timeout or error abandons what is
    // left.
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    while (!out_.empty()) {
        const std::string& front = out_.front();
        const ssize_t n = ::send(fd_, front.data() + out_front_written_,
                                 front.size() - out_front_written_, MSG_NOSIGNAL);
        if (n <= 0) return;
        out_front_written_ += static_cast<std::size_t>(n);
        if (out_front_written_ == front.size()) {
            out_.pop_front();
            out_front_written_ = 0;
        }
    }
}

gboolean Channel::on_writable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Channel*>(data);
    fault::guarded("socket write", [&] {
        // This source dies on return, so its id is cleared first; otherwise write_queued() would
        // take it for a live watch and add none.
        self->write_watch_ = 0; // re-added by write_queued while bytes wait
        self->write_queued();
    });
    return G_SOURCE_REMOVE;
}

gboolean Channel::on_readable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Channel*>(data);
    fault::guarded("socket read", [&] { self->read_available(); });
    if (self->ended_) {
        self->read_watch_ = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void Channel::read_available() {
    char buffer[64 * 1024];
    // A bounded number of reads per wake-up, so writes and the view get turns.
    for (int round = 0; round < 16 && !ended_; ++round) {
        // Sixteen reads of 64 KiB take at most 1 MiB per wake-up; the watch fires again for the
        // rest.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) {
            end("the plug-in closed the socket");
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            end("the socket failed to read");
            return;
        }
        in_.append(buffer, static_cast<std::size_t>(n));
        // on_frame_ may end the channel, so ended_ is checked before each further frame.
        while (!ended_) {
            std::optional<wire::Frame> frame = in_.next();
            if (!frame) break;
            on_frame_(*frame);
        }
        if (in_.broken() && !ended_) {
            end("a malformed frame (too long, empty or of no known kind) came from the plug-in",
                true);
            return;
        }
    }
}

} // namespace webview
