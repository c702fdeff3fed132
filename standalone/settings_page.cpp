/*
 * Holds the decisions behind the settings window: which file answers an address, what a message
 * asks for, how high the content gets and what script text goes back. The functions share no
 * mutable state. A parsed message keeps its JSON beside its action, so that fitted_height or the
 * apply step can read further fields from it.
 */
#include "settings_page.h"

#include "settings_protocol.h"
#include "text.h"

#include <algorithm>
#include <cmath>

using nlohmann::json;

namespace settings_page {

bool is_own_address(std::string_view uri) {
    return uri.starts_with(ORIGIN);
}

Resource resource(std::string_view uri) {
    if (!is_own_address(uri)) return {};
    std::string_view path = uri.substr(ORIGIN.size() - 1); // keeps the leading '/'
    path = path.substr(0, path.find_first_of("?#"));
    for (const ServedFile& file : SERVED_FILES) {
        if (file.path != path) continue;
        // Asset paths have no leading slash, so "/index.html" is sought as "index.html"; a served
        // path without an asset ends as 404.
        for (const Asset& asset : ASSETS)
            if (asset.path == path.substr(1)) return {200, file.content_type, asset.bytes};
    }
    return {};
}

Message read_message(std::string_view text) {
    json request = json::parse(text::valid_utf8(text), nullptr, false);
    if (request.is_discarded()) return {};
    std::string cmd;
    if (request.is_object())
        if (auto it = request.find("cmd"); it != request.end() && it->is_string())
            cmd = it->get<std::string>();
    // Valid JSON is never ignored: an array, or an object without a known cmd, stays at state.
    Action action = Action::state;
    if (cmd == "activity")
        action = Action::activity;
    else if (cmd == "testNote")
        action = Action::test_note;
    else if (cmd == "size")
        action = Action::size;
    else if (cmd == "apply")
        action = Action::apply;
    return {action, std::move(request)};
}

int fitted_height(const json& request, int limit) {
    // Clamped first, so the upper bound cannot fall below MIN_HEIGHT.
    limit = std::clamp(limit, MIN_HEIGHT, MAX_HEIGHT);
    double height = DEFAULT_HEIGHT;
    if (request.is_object())
        if (auto it = request.find("height"); it != request.end() && it->is_number())
            height = std::ceil(it->get<double>());
    // Compared as doubles: a height of 1e300 never becomes an integer first.
    if (!(height >= MIN_HEIGHT)) return MIN_HEIGHT;
    if (height >= limit) return limit;
    return static_cast<int>(height);
}

std::string set_state_script(const json& state) {
    return "setState(" + json_text(state) + ")";
}

std::string set_activity_script(const json& active_inputs) {
    return "setActivity(" + json_text(active_inputs) + ")";
}

} // namespace settings_page
