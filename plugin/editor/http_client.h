#pragma once
// The face through which the update check reaches the network. The portable
// editor never sees a network library: the desktop layer supplies a client
// (HTTPS only, with its own time-outs and body cap) and tests supply fakes.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace update {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpResponse {
    long status = 0;  // the final status after any redirects
    std::string body; // at most the client's body cap
};

class HttpClient {
  public:
    virtual ~HttpClient() = default;

    // One blocking GET. Nothing when no complete response arrived: a refused
    // address or redirect, a connection, TLS or time-out failure, or a body
    // larger than the client accepts. May be called from several threads at
    // once; it throws only what the standard library throws (bad_alloc).
    virtual std::optional<HttpResponse> get(const std::string& url,
                                            const std::vector<HttpHeader>& headers) = 0;
};

} // namespace update
