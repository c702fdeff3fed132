#pragma once
// The HTTPS client of the desktop layer, over libcurl: the network face the
// update check asks through. HTTPS only, for the request and every redirect;
// the system's certificate store; no proxy taken from the environment; no
// signals; bounded in time and in body size.

#include "http_client.h"

#include <cstddef>
#include <memory>
#include <string>

namespace gtk {

struct HttpsOptions {
    long connect_timeout_ms = 3000;
    long total_timeout_ms = 15000; // the whole request, redirects included
    std::size_t body_cap = 64 * 1024;
    long max_redirects = 5;
    // Tests only: trust exactly the certificates of this file instead of
    // the system's store.
    std::string ca_file;
};

class HttpsClient final : public update::HttpClient {
  public:
    // Prepares libcurl for the process on first use; call it on the main
    // thread before any worker asks.
    explicit HttpsClient(HttpsOptions options = {});

    std::optional<update::HttpResponse>
    get(const std::string& url, const std::vector<update::HttpHeader>& headers) override;

  private:
    HttpsOptions options_;
    bool ready_ = false; // libcurl could be set up
};

} // namespace gtk
