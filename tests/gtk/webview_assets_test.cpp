// The page the editor program serves over the "juce" scheme.

#include "assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

// Checks the lookup from request path to embedded bytes, then the separate mapping from file name
// to content type. The first test ties the first asset to the page file on disk, then uses its
// bytes as the reference for every path that means the page. No view or window is needed, as both
// functions are called directly.
TEST(Scheme, ServesThePageAndItsFilesByExactPath) {
    ASSERT_FALSE(webview::ASSETS.empty());
    EXPECT_EQ(webview::ASSETS[0].path, "index.html");
    const auto& index = webview::ASSETS[0].bytes;
    // The page the build assembled is the one served.
    std::ifstream file(TONWICK_PAGE_FILE, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration; the empty
    // braces make the end-of-stream iterator.
    std::string on_disk((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(std::string(index.begin(), index.end()), on_disk);

    for (std::string_view path : {"", "/", "/index.html"}) {
        webview::Resource r = webview::resource(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type, "text/html");
        // Comparing addresses, not contents, proves the body points at the embedded bytes and is
        // no copy.
        EXPECT_EQ(r.body.data(), index.data());
        EXPECT_EQ(r.body.size(), index.size());
    }
    // Paths are matched without folding case, collapsing slashes or resolving dots; the leading
    // slash may be missing only when the path is empty.
    for (std::string_view path : {"/Index.html", "/fonts/inter-900.woff2", "index.html",
                                  "//index.html", "/../index.html"}) {
        webview::Resource r = webview::resource(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_TRUE(r.content_type.empty());
        EXPECT_TRUE(r.body.empty());
    }
    // Every embedded file is reachable under its own path.
    for (const webview::Asset& a : webview::ASSETS) {
        std::string path = "/"; // appended, not "/" + path: GCC 12 warns falsely (-Wrestrict)
        path += a.path;
        EXPECT_EQ(webview::resource(path).status, 200) << a.path;
    }
}

TEST(Scheme, ContentTypesFollowTheLowerCasedEnding) {
    std::pair<std::string_view, std::string_view> cases[] = {
        {"a.html", "text/html"},
        {"A.HTML", "text/html"},
        {"x.js", "text/javascript"},
        {"s.css", "text/css"},
        {"i.svg", "image/svg+xml"},
        {"favicon-dark.png", "image/png"},
        {"fonts/inter-400.woff2", "font/woff2"},
        {"LICENSE", "text/plain"},
        {"a.woff", "text/plain"},
    };
    for (auto [path, type] : cases)
        EXPECT_EQ(webview::content_type(path), type) << path;
}
