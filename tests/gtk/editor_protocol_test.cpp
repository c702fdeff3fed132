// The framed protocol between the plug-in and its editor program: frames cut
// from a stream however it arrives, and everything malformed refused.

#include "editor_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wire::Kind;

// Builds messages with wire::Writer and checks what wire::FrameBuffer and wire::Reader make of
// them. A frame is four length bytes, lowest first, then one kind byte and the body; the length
// counts the kind byte too. FrameBuffer takes raw bytes through append() and hands out frames
// through next(); a Reader then takes the fields of one body in the order they were written. Tests
// that use a Reader without a FrameBuffer cut the first five bytes off themselves.
std::string frame(wire::Writer&& w) {
    auto bytes = std::move(w).finish();
    EXPECT_TRUE(bytes.has_value());
    // A writer over a limit gives no bytes; the expectation above records that, and the empty
    // string lets the test go on without reading an empty optional.
    return bytes.value_or("");
}

std::string create_view() {
    return frame(std::move(wire::Writer(Kind::CreateView)
                               .u64(0x1234567890ull)
                               .u32(920)
                               .u32(760)
                               .u32(0x1b2a3c)
                               .text("juce://juce.backend/")
                               .texts({"a();", "", "b('é');"})));
}

} // namespace

TEST(EditorProtocol, FramesComeOutWholeHoweverTheStreamIsSplit) {
    const std::string stream = create_view() + frame(wire::Writer(Kind::Drawn)) +
                               frame(std::move(wire::Writer(Kind::Message).text("hi")));
    // Pieces of one and three bytes split the length itself, seven end inside the first body, and
    // the last size delivers all three frames in one append.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        wire::FrameBuffer buffer;
        std::vector<wire::Frame> frames;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            buffer.append(stream.data() + at, std::min(piece, stream.size() - at));
            // One append can complete several frames, so next() is called until it has none.
            while (auto f = buffer.next())
                frames.push_back(std::move(*f));
        }
        ASSERT_EQ(frames.size(), 3u) << piece;
        EXPECT_EQ(buffer.held(), 0u);
        EXPECT_FALSE(buffer.broken());
        EXPECT_EQ(frames[1].kind, Kind::Drawn);
        // Drawn has no fields: its length is 1, for the kind byte alone.
        EXPECT_TRUE(frames[1].body.empty());

        wire::Reader r(frames[0].body);
        EXPECT_EQ(frames[0].kind, Kind::CreateView);
        EXPECT_EQ(r.u64(), 0x1234567890ull);
        EXPECT_EQ(r.u32(), 920u);
        EXPECT_EQ(r.u32(), 760u);
        EXPECT_EQ(r.u32(), 0x1b2a3cu);
        EXPECT_EQ(r.text(), "juce://juce.backend/");
        // The extra parentheses keep the macro from splitting its arguments at the commas in the
        // braces.
        EXPECT_EQ(r.texts(), (std::vector<std::string>{"a();", "", "b('é');"}));
        EXPECT_TRUE(r.complete());
    }
}

TEST(EditorProtocol, OversizeEmptyAndUnknownFramesBreakTheStream) {
    // Lowest byte first: 0x0102 becomes 02 01 00 00. Built from a list of chars, the string keeps
    // its zero bytes.
    auto length = [](std::uint32_t n) {
        return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                           static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    for (const Case& c :
         {Case{"longer than MAX_FRAME", length(wire::MAX_FRAME + 1) + "\x02"},
          Case{"length zero", length(0)}, Case{"kind between the groups", length(1) + "\x07"},
          Case{"kind past the last", length(1) + "\x4a"},
          Case{"kind zero", length(1) + std::string(1, '\0')}}) {
        wire::FrameBuffer buffer;
        buffer.append(c.bytes.data(), c.bytes.size());
        // next() is also empty while a frame is merely unfinished; broken() tells a refusal from
        // waiting.
        EXPECT_FALSE(buffer.next().has_value()) << c.what;
        EXPECT_TRUE(buffer.broken()) << c.what;
        // Nothing after it is read either.
        const std::string good = frame(wire::Writer(Kind::Drawn));
        buffer.append(good.data(), good.size());
        EXPECT_FALSE(buffer.next().has_value()) << c.what;
    }
    // A frame of exactly MAX_FRAME waits for its bytes rather than breaking.
    wire::FrameBuffer buffer;
    // The kind byte is that of the first case above and the length is one less, so the length
    // alone makes the difference.
    const std::string head = length(wire::MAX_FRAME) + "\x02";
    buffer.append(head.data(), head.size());
    EXPECT_FALSE(buffer.next().has_value());
    EXPECT_FALSE(buffer.broken());
}

TEST(EditorProtocol, MissingAndExtraFieldsAreNotComplete) {
    // Without the length and kind, eight bytes stay: two u32 fields.
    const std::string body = frame(std::move(wire::Writer(Kind::SetSize).u32(1).u32(2))).substr(5);
    {
        wire::Reader r(body);
        r.u32();
        EXPECT_FALSE(r.complete()); // a field left over
        EXPECT_FALSE(r.bad());
    }
    {
        wire::Reader r(body);
        r.u32();
        r.u32();
        EXPECT_EQ(r.u32(), 0u); // one too many: zero, and bad for good
        EXPECT_TRUE(r.bad());
        // No bytes are left over here, yet a failed read alone keeps the body from being complete.
        EXPECT_FALSE(r.complete());
    }
    {
        // A text whose length runs past the end.
        const std::string cut =
            frame(std::move(wire::Writer(Kind::Evaluate).text("abcdef"))).substr(5, 4 + 3);
        // Seven bytes stay: a length of 6 and "abc". The three that are there are not handed out.
        wire::Reader r(cut);
        EXPECT_EQ(r.text(), "");
        EXPECT_TRUE(r.bad());
    }
}

TEST(EditorProtocol, ListsAndFramesAreBounded) {
    std::vector<std::string> at_limit(wire::MAX_LIST, "x");
    auto fits =
        std::move(wire::Writer(Kind::HttpGet).u32(1).text("https://a/").texts(at_limit)).finish();
    ASSERT_TRUE(fits.has_value());
    wire::Reader r(std::string_view(*fits).substr(5));
    r.u32();
    r.text();
    EXPECT_EQ(r.texts().size(), wire::MAX_LIST);
    EXPECT_TRUE(r.complete());

    // Now one entry over the bound: the writer's refusal shows as an empty result of finish().
    at_limit.push_back("x");
    EXPECT_FALSE(std::move(wire::Writer(Kind::HttpGet).u32(1).text("").texts(at_limit)).finish());
    // A list count over the bound is refused by the reader without reading on.
    const std::string over = frame(std::move(wire::Writer(Kind::Evaluate).u32(wire::MAX_LIST + 1)));
    wire::Reader big(std::string_view(over).substr(5));
    EXPECT_TRUE(big.texts().empty());
    EXPECT_TRUE(big.bad());

    const std::string huge(wire::MAX_FRAME, 'a'); // with the kind byte and length, one too many
    EXPECT_FALSE(std::move(wire::Writer(Kind::Evaluate).text(huge)).finish().has_value());
    // One kind byte, four bytes for the text's length and the text itself come to exactly
    // MAX_FRAME.
    const std::string most(wire::MAX_FRAME - 1 - 4, 'a');
    EXPECT_TRUE(std::move(wire::Writer(Kind::Evaluate).text(most)).finish().has_value());
}
