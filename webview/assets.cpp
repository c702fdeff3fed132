/*
 * Turns a request path into embedded bytes plus a content type, keeping no state: resource()
 * normalises the path and searches ASSETS, and content_type() labels a hit.
 */
#include "assets.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace webview {

std::string_view content_type(std::string_view path) {
    std::string lower(path);
    // std::tolower is undefined for negative values, hence the unsigned char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto ends = [&](std::string_view suffix) {
        return lower.size() >= suffix.size() &&
               std::string_view(lower).substr(lower.size() - suffix.size()) == suffix;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    return "text/plain";
}

Resource resource(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') return {};
    // Asset paths have no leading slash: "/fonts/a.woff2" is looked up as "fonts/a.woff2".
    path.remove_prefix(1);
    for (const Asset& asset : ASSETS)
        if (asset.path == path) return {200, content_type(path), asset.bytes};
    return {};
}

} // namespace webview
