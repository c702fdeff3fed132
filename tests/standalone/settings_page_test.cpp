// The settings window's decisions without a toolkit: the files the "twk"
// scheme serves and refuses, the addresses the window keeps to, what each
// page message asks for, the clamped height and the scripts sent to the page.

#include "settings_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using nlohmann::json;
using namespace settings_page;

namespace {

// Reads in binary so the bytes can be compared exactly. A file that can't be opened gives an empty
// string rather than an error, so callers must check for that themselves.
std::string source_file(std::string_view path) {
    std::ifstream in(std::string(TONWICK_SETTINGS_PAGE_DIR) + std::string(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The size is passed along with the pointer, so zero bytes inside a font file don't cut the copy
// short.
std::string body_of(const Resource& r) {
    return {reinterpret_cast<const char*>(r.body.data()), r.body.size()};
}

TEST(SettingsScheme, ServesEachFileOfItsTableWithItsType) {
    for (const ServedFile& file : SERVED_FILES) {
        SCOPED_TRACE(file.path);
        const Resource r = resource(std::string(ORIGIN) + std::string(file.path.substr(1)));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, file.content_type);
        const std::string expected = source_file(file.path);
        // An unreadable source file would otherwise compare equal to an empty body and let a
        // broken entry pass.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(body_of(r), expected);
    }
    // A query or a fragment is not part of the path.
    EXPECT_EQ(body_of(resource("twk://settings/index.html?theme=light")),
              source_file("/index.html"));
    EXPECT_EQ(resource("twk://settings/index.html#top").status, 200);
    EXPECT_EQ(resource(START_URL).content_type, "text/html");
}

TEST(SettingsScheme, AnythingElseIsNotFoundWithoutTypeOrBody) {
    // Paths must match the table exactly: case counts, and neither ".." nor a doubled or trailing
    // slash is tidied up before the lookup.
    for (const char* uri : {
             "twk://settings/index.htm",
             "twk://settings/Index.html",
             "twk://settings/index.html/",
             "twk://settings/",
             "twk://settings/fonts/inter-400.woff2", // a weight not served
             "twk://settings/fonts/OFL-Inter.txt",   // compiled in, not served
             "twk://settings/../settings/index.html",
             "twk://settings//index.html",
             "twk://other/index.html", // another host
             "twk://settingsx/index.html",
             "juce://juce.backend/index.html",
             "",
         }) {
        SCOPED_TRACE(uri);
        const Resource r = resource(uri);
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(r.content_type.empty());
        EXPECT_TRUE(r.body.empty());
    }
}

TEST(SettingsScheme, OnlyItsOwnOriginIsShown) {
    EXPECT_TRUE(is_own_address("twk://settings/index.html"));
    // Only the origin decides here. Whether a file exists at the address is left to the scheme's
    // own 200 or 404.
    EXPECT_TRUE(is_own_address("twk://settings/anything?x=1"));
    for (const char* uri : {"twk://settings", "twk://settingsx/index.html", "twk://other/",
                            "https://example.com/", "about:blank", "file:///etc/passwd", ""})
        EXPECT_FALSE(is_own_address(uri)) << uri;
}

TEST(SettingsMessages, EachCommandHasItsAction) {
    // The dividing line is whether the text parses. Valid JSON without a known command, even an
    // array or a bare string, asks for the state; text that is not complete JSON, such as the
    // object missing its brace, is ignored.
    const struct {
        const char* text;
        Action action;
    } cases[] = {
        {R"({"cmd":"init"})", Action::state},
        {R"({"cmd":"apply","buffer":256})", Action::apply},
        {R"({"cmd":"activity"})", Action::activity},
        {R"({"cmd":"testNote"})", Action::test_note},
        {R"({"cmd":"size","height":412})", Action::size},
        {R"({"cmd":"state"})", Action::state},
        {R"({"cmd":"nonsense"})", Action::state},
        {R"({"cmd":5})", Action::state},
        {R"({})", Action::state},
        {R"([1,2])", Action::state},
        {R"("apply")", Action::state},
        {"not json", Action::ignore},
        {"", Action::ignore},
        {R"({"cmd":"apply")", Action::ignore},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_message(c.text).action, c.action) << c.text;
    // The whole request travels with its action.
    EXPECT_EQ(read_message(R"({"cmd":"apply","buffer":256})").request,
              json({{"cmd", "apply"}, {"buffer", 256}}));
    // Bytes that are not UTF-8 are replaced, never a reason to fail.
    EXPECT_EQ(read_message("{\"cmd\":\"apply\",\"output\":\"A\xff\"}").request["output"],
              "A\xef\xbf\xbd");
}

TEST(SettingsMessages, HeightIsRoundedUpAndKeptWithinItsBounds) {
    // A missing or non-numeric height gives 300. A number is rounded up, so 612.2 becomes 613,
    // then held between 100 and the smaller of the limit and 4096. The lower bound wins over the
    // limit: with a limit of 50 the result is still 100. The values 1e300 and 18446744073709551615
    // don't fit an int, so they must be clamped before any conversion to one.
    const struct {
        json request;
        int limit;
        int height;
    } cases[] = {
        {{{"cmd", "size"}}, 900, 300}, // no height
        {{{"cmd", "size"}, {"height", "600"}}, 900, 300},
        {{{"cmd", "size"}, {"height", nullptr}}, 900, 300},
        {nullptr, 900, 300},
        {{{"cmd", "size"}, {"height", 40}}, 900, 100},
        {{{"cmd", "size"}, {"height", -5}}, 900, 100},
        {{{"cmd", "size"}, {"height", 100}}, 900, 100},
        {{{"cmd", "size"}, {"height", 612.2}}, 900, 613},
        {{{"cmd", "size"}, {"height", 612}}, 900, 612},
        {{{"cmd", "size"}, {"height", 2000}}, 900, 900}, // the monitor's work area
        {{{"cmd", "size"}, {"height", 1e300}}, 900, 900},
        {{{"cmd", "size"}, {"height", 18446744073709551615ull}}, 900, 900},
        {{{"cmd", "size"}, {"height", 2000}}, 50, 100},      // a tiny monitor
        {{{"cmd", "size"}, {"height", 9000}}, 100000, 4096}, // a huge one
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitted_height(c.request, c.limit), c.height)
            << c.request.dump() << " within " << c.limit;
}

TEST(SettingsMessages, ScriptsCarryCompactJson) {
    // The JSON library keeps object keys sorted, so "buffer" comes before "rate" whatever the
    // order they were given in.
    EXPECT_EQ(set_state_script(json{{"rate", 48000}, {"buffer", 0}}),
              "setState({\"buffer\":0,\"rate\":48000})");
    // The library's default dump throws on invalid UTF-8. The script must instead carry the
    // replacement character, the three bytes EF BF BD, so one badly named port can't stop the
    // update.
    EXPECT_EQ(set_activity_script(json::array({"Keys", "Pad\xff"})),
              "setActivity([\"Keys\",\"Pad\xef\xbf\xbd\"])");
    EXPECT_EQ(set_activity_script(json::array()), "setActivity([])");
}

} // namespace
