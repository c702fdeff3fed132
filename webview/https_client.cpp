// One blocking HTTPS GET per call, each with an easy handle of its own, so
// that workers on several threads never share one.

#include "https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace webview {

namespace {

// libcurl's global set-up, once per process and never undone: workers may
// still be running when an editor closes, and the library stays loaded.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

struct Body {
    std::string bytes;
    std::size_t cap = 0;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    // Returning less than was given makes libcurl abandon the transfer.
    if (n > body->cap - std::min(body->cap, body->bytes.size())) return 0;
    try {
        body->bytes.append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

// A header line may not smuggle in another line or a second header.
bool is_safe_header(const HttpHeader& header) {
    const auto control = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    };
    if (header.name.empty()) return false;
    if (std::any_of(header.name.begin(), header.name.end(),
                    [&](char c) { return control(c) || c == ' ' || c == ':'; }))
        return false;
    return std::none_of(header.value.begin(), header.value.end(), control);
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

HttpsClient::HttpsClient(HttpsOptions options)
    : options_(std::move(options)), ready_(curl_ready()) {}

std::optional<HttpResponse> HttpsClient::get(const std::string& url,
                                             const std::vector<HttpHeader>& headers) const {
    if (!ready_) return std::nullopt;
    const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return std::nullopt;
    CURL* const h = handle.get();

    std::unique_ptr<curl_slist, ListDeleter> header_list;
    for (const auto& header : headers) {
        if (!is_safe_header(header)) return std::nullopt;
        const std::string line = header.name + ": " + header.value;
        curl_slist* longer = curl_slist_append(header_list.get(), line.c_str());
        if (longer == nullptr) return std::nullopt;
        (void)header_list.release();
        header_list.reset(longer);
    }

    Body body;
    body.cap = options_.body_cap;
    const auto cap = static_cast<curl_off_t>(options_.body_cap);

    // Every option must take: a libcurl that refuses one (an older version
    // without the https-only switches) must not send a weaker request.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
    };
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, options_.max_redirects);
    // An empty proxy turns off the proxy variables of the environment.
    set(CURLOPT_PROXY, "");
    // The host's signal handlers and alarms are not ours to touch.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    set(CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_MAXFILESIZE_LARGE, cap);
    set(CURLOPT_WRITEFUNCTION, &collect_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
    if (header_list) set(CURLOPT_HTTPHEADER, header_list.get());
    if (!options_.ca_file.empty()) {
        set(CURLOPT_CAINFO, options_.ca_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!ok) return std::nullopt;

    if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::nullopt;
    return HttpResponse{status, std::move(body.bytes)};
}

} // namespace webview
