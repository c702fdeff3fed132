#pragma once
// The face through which the update check reaches the network. The portable
// editor never sees a network library: the desktop layer supplies a client
// (HTTPS only, with its own time-outs and body cap) and tests supply fakes.

#include "editor_protocol.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace update {

using HttpHeader = wire::HttpHeader;
using HttpResponse = wire::HttpResponse;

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
