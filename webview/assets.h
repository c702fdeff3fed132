#pragma once
// The page's files, compiled into the program from plugin/ui, and the answers
// of the "juce" URL scheme that serves them.

#include <cstddef>
#include <span>
#include <string_view>

namespace webview {

struct Asset {
    std::string_view path; // relative to the page's folder: "index.html", "fonts/inter-400.woff2"
    std::span<const unsigned char> bytes;
};

// Every embedded file, index.html first; the bytes live in the program's
// read-only data for the life of the process and are served without a copy.
extern const std::span<const Asset> ASSETS;

// The page's own origin; nothing else is ever shown in the view.
inline constexpr std::string_view ORIGIN = "juce://juce.backend/";

// One answer of the page's URL scheme.
struct Resource {
    int status = 404;
    std::string_view content_type; // empty: no header
    std::span<const unsigned char> body;
};

// The content type sent for a path, by its lower-cased ending.
std::string_view content_type(std::string_view path);
// The answer to a request for `path` (the URI's path, without query): "" and
// "/" mean index.html; an exact, case-sensitive match answers 200 with its
// bytes, anything else 404 with no header and no body.
Resource resource(std::string_view path);

} // namespace webview
