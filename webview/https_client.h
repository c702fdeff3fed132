#pragma once
// The HTTPS client over libcurl that answers the plug-in's HttpGet frames
// (the update check's requests). HTTPS only, for the request and every redirect;
// the system's certificate store; no proxy taken from the environment; no
// signals; bounded in time and in body size.

#include "editor_protocol.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace webview {

using HttpHeader = wire::HttpHeader;
using HttpResponse = wire::HttpResponse;

struct HttpsOptions {
    long connect_timeout_ms = 3000;
    long total_timeout_ms = 15000; // the whole request, redirects included
    std::size_t body_cap = 64 * 1024;
    long max_redirects = 5;
    // Tests only: trust exactly the certificates of this file instead of
    // the system's store.
    std::string ca_file;
};

class HttpsClient {
  public:
    // Prepares libcurl for the process on first use; call it on the main
    // thread before any worker asks.
    explicit HttpsClient(HttpsOptions options = {});

    // One blocking GET, callable from several threads at once. Nothing when
    // no complete response arrived: a refused address, header or redirect, a
    // connection, TLS or time-out failure, or a body over the cap.
    std::optional<HttpResponse> get(const std::string& url,
                                    const std::vector<HttpHeader>& headers) const;

  private:
    HttpsOptions options_;
    bool ready_ = false; // libcurl could be set up
};

} // namespace webview
