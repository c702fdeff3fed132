#pragma once
// The events the page received, read back from the scripts the fake views
// were given.

#include "bridge.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace fakes {

using editor::json;

// One event as the page receives it: the id and the payload text after the
// script string's escapes are undone.
struct Sent {
    std::string id;
    std::string payload;
    friend bool operator==(const Sent&, const Sent&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
        return os << s.id << " " << s.payload;
    }
};

inline Sent decode(const std::string& script) {
    const std::string head = "window.__JUCE__.backend.emitByBackend(";
    EXPECT_EQ(script.rfind(head, 0), 0u) << script;
    auto comma = script.find(", '", head.size());
    EXPECT_NE(comma, std::string::npos) << script;
    std::string id =
        json::parse(script.substr(head.size(), comma - head.size())).get<std::string>();
    std::string escaped = script.substr(comma + 3);
    EXPECT_TRUE(escaped.ends_with("');")) << script;
    escaped.resize(escaped.size() - 3);
    std::string payload;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\' && i + 1 < escaped.size()) {
            if (escaped.compare(i, 6, "\\u2028") == 0 || escaped.compare(i, 6, "\\u2029") == 0) {
                payload += escaped[i + 5] == '8' ? "\xE2\x80\xA8" : "\xE2\x80\xA9";
                i += 5;
                continue;
            }
            ++i;
        }
        payload += escaped[i];
    }
    return {id, payload};
}

// The events of every evaluation, batches unpacked in order.
inline std::vector<Sent> decode_all(const std::vector<std::string>& scripts) {
    const std::string open = "try { ", close = " } catch (e) { console.error(e); }";
    std::vector<Sent> out;
    for (const std::string& s : scripts) {
        if (s.rfind(open, 0) != 0) {
            out.push_back(decode(s));
            continue;
        }
        std::istringstream lines(s);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.starts_with(open) && line.ends_with(close)) << line;
            out.push_back(
                decode(line.substr(open.size(), line.size() - open.size() - close.size())));
        }
    }
    return out;
}

inline std::vector<std::string> ids_of(const std::vector<Sent>& sent) {
    std::vector<std::string> ids;
    for (const Sent& s : sent)
        ids.push_back(s.id);
    return ids;
}

} // namespace fakes
