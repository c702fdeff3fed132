#pragma once
// The conversation between the plug-in and its editor program (tonwick-editor)
// over one end each of a socket pair. Both halves include this file and
// nothing else of each other.
//
// A frame is a 4-byte little-endian length, then that many bytes: one byte of
// kind and the kind's fields. Integers are little-endian; a text is a u32
// length and its bytes; a list is a u32 count and its entries. A frame longer
// than MAX_FRAME, of no known kind, with fields missing or with bytes left
// over is malformed: the side that reads it treats the other as dead.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wire {

// The largest frame either side writes or reads (a page script with every
// preset name in it is far below).
inline constexpr std::uint32_t MAX_FRAME = 16u << 20;
// The most texts a list may hold (scripts, headers).
inline constexpr std::uint32_t MAX_LIST = 1024;

// Plug-in → editor program.
//   CreateView   u64 parent, u32 width, u32 height, u32 background (0xRRGGBB),
//                text start_url, list<text> scripts
//                (one view per program; sent once, first)
//   Evaluate     text script
//   SetSize      u32 width, u32 height
//   ShowPanel    u32 id, u8 kind (0 open, 1 save), text title, text folder,
//                text filter_name, text extension
//   BeginDrag    u32 id, text path
//   HttpGet      u32 id, text url, list<text> headers (name, value, name, ...)
// Editor program → plug-in.
//   ViewFailed   text error           (the view could not be made; the program ends)
//   LoadStarted  text uri
//   LoadFinished text uri
//   Drawn        -                    (the first frame of a loaded page is on screen)
//   Message      text                 (what the page posted)
//   WebProcessDied -
//   PanelDone    u32 id, u8 chosen, text path
//   DragDone     u32 id, u8 started
//   HttpDone     u32 id, u8 ok, u32 status, text body
//   Log          u8 which (0 error log, 1 drag log, 2 caught fault), text
enum class Kind : std::uint8_t {
    CreateView = 1,
    Evaluate,
    SetSize,
    ShowPanel,
    BeginDrag,
    HttpGet,

    ViewFailed = 64,
    LoadStarted,
    LoadFinished,
    Drawn,
    Message,
    WebProcessDied,
    PanelDone,
    DragDone,
    HttpDone,
    Log,
};

inline bool known_kind(std::uint8_t k) {
    return (k >= static_cast<std::uint8_t>(Kind::CreateView) &&
            k <= static_cast<std::uint8_t>(Kind::HttpGet)) ||
           (k >= static_cast<std::uint8_t>(Kind::ViewFailed) &&
            k <= static_cast<std::uint8_t>(Kind::Log));
}

enum class LogKind : std::uint8_t { Error = 0, Drag = 1, Fault = 2 };

// The values the frames carry, one type on both sides.

// A file panel the page asked for.
struct FilePanel {
    enum class Kind : std::uint8_t { Open, Save };
    Kind kind = Kind::Open;
    std::string title;       // "Import Preset"
    std::string folder;      // where the panel starts
    std::string filter_name; // "Preset"
    std::string extension;   // "xml", without the dot; matched in any letter case
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpResponse {
    long status = 0;  // the final status after any redirects
    std::string body; // at most the client's body cap
};

// Builds one frame.
class Writer {
  public:
    explicit Writer(Kind kind) : bytes_(4, '\0') { u8(static_cast<std::uint8_t>(kind)); }

    Writer& u8(std::uint8_t v) {
        bytes_.push_back(static_cast<char>(v));
        return *this;
    }
    Writer& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Writer& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Writer& text(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes_.append(s);
        return *this;
    }
    Writer& texts(const std::vector<std::string>& list) {
        if (list.size() > MAX_LIST) list_too_long_ = true;
        u32(static_cast<std::uint32_t>(list.size()));
        for (const auto& s : list)
            text(s);
        return *this;
    }

    // The frame with its length in front; nothing when it would exceed
    // MAX_FRAME (the caller drops it and says so).
    std::optional<std::string> finish() && {
        const std::size_t body = bytes_.size() - 4;
        if (body > MAX_FRAME || list_too_long_) return std::nullopt;
        for (int i = 0; i < 4; ++i)
            bytes_[static_cast<std::size_t>(i)] = static_cast<char>((body >> (8 * i)) & 0xFF);
        return std::move(bytes_);
    }

  private:
    std::string bytes_;
    bool list_too_long_ = false;
};

// Reads the fields of one frame's body; any read past the end, or a list
// longer than MAX_LIST, makes it bad and answers zeros and empty texts.
class Reader {
  public:
    explicit Reader(std::string_view body) : rest_(body) {}

    std::uint8_t u8() {
        if (!take(1)) return 0;
        return static_cast<std::uint8_t>(last_[0]);
    }
    std::uint32_t u32() {
        if (!take(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(last_[i])) << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        if (!take(8)) return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(last_[i])) << (8 * i);
        return v;
    }
    std::string text() {
        const std::uint32_t n = u32();
        if (!take(n)) return {};
        return std::string(last_);
    }
    std::vector<std::string> texts() {
        const std::uint32_t n = u32();
        std::vector<std::string> list;
        if (n > MAX_LIST) {
            bad_ = true;
            return list;
        }
        for (std::uint32_t i = 0; i < n && !bad_; ++i)
            list.push_back(text());
        if (bad_) list.clear();
        return list;
    }

    // Every field read, nothing left over.
    bool complete() const { return !bad_ && rest_.empty(); }
    bool bad() const { return bad_; }

  private:
    bool take(std::size_t n) {
        if (bad_ || rest_.size() < n) {
            bad_ = true;
            last_ = {};
            return false;
        }
        last_ = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }

    std::string_view rest_;
    std::string_view last_;
    bool bad_ = false;
};

struct Frame {
    Kind kind{};
    std::string body; // the fields, after the kind byte
};

// Cuts the bytes read from the socket into frames.
class FrameBuffer {
  public:
    void append(const char* data, std::size_t size) { pending_.append(data, size); }

    // The next whole frame, or nothing when more bytes are needed or the
    // stream is broken (see broken()).
    std::optional<Frame> next() {
        if (broken_) return std::nullopt;
        const std::size_t avail = pending_.size() - start_;
        if (avail < 4) return compact(), std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(pending_.data() + start_);
        const std::uint32_t length =
            static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        if (length == 0 || length > MAX_FRAME || (avail > 4 && !known_kind(p[4]))) {
            broken_ = true;
            return std::nullopt;
        }
        if (avail < 4 + static_cast<std::size_t>(length)) return compact(), std::nullopt;
        Frame frame;
        frame.kind = static_cast<Kind>(p[4]);
        frame.body.assign(pending_, start_ + 5, length - 1);
        start_ += 4 + length;
        return frame;
    }

    bool broken() const { return broken_; }
    // Bytes held that are not yet a whole frame.
    std::size_t held() const { return pending_.size() - start_; }

  private:
    void compact() {
        if (start_ > 0) {
            pending_.erase(0, start_);
            start_ = 0;
        }
    }

    std::string pending_;
    std::size_t start_ = 0;
    bool broken_ = false;
};

} // namespace wire
