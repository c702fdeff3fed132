#pragma once
// Answers a WebKit custom-scheme request with one of a program's embedded
// files (or its 404): the editor program's page and the standalone's settings
// page are served alike. `R` has `body` (bytes in the program's read-only
// data), `status` and `content_type`.

#include <webkit2/webkit2.h>

#include <string>

namespace webview {

template <typename R> void reply_with(WebKitURISchemeRequest* request, const R& r) {
    GInputStream* stream = nullptr;
    if (r.body.empty()) {
        stream = g_memory_input_stream_new();
    } else {
        // The bytes stay in the program's read-only data for the life of the
        // process: lent to WebKit, never copied.
        GBytes* bytes = g_bytes_new_static(r.body.data(), r.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status),
                                          r.status == 200 ? "OK" : "Not Found");
    if (!r.content_type.empty()) {
        const std::string type(r.content_type);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

} // namespace webview
