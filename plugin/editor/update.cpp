// The update check: cache files, the 24-hour rule, version comparison, the
// worker that asks the web service, and the editor's side of the answers.

#include "update.h"

#include "platform.h"
#include "text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#ifndef TONWICK_UPDATE_SERVICE
#define TONWICK_UPDATE_SERVICE ""
#endif

namespace update {

namespace fs = std::filesystem;
using nlohmann::json;

// Set by the first automatic check and shared by every editor in the process; manual checks
// neither read nor set it.
std::atomic<bool> HAS_RUN_IN_PROCESS{false};

namespace {

// Replies and cache files are flat objects; anything nested this deep is not
// one of them, and refusing it keeps printing a member's JSON text shallow.
constexpr int MAX_JSON_DEPTH = 32;

std::string trimmed(std::string_view text) {
    return std::string(text::trim_white_space(text));
}

// Nothing when the text is not JSON or nests deeper than replies ever do.
std::optional<json> parse_json(std::string_view text) {
    // Kept apart from the parse result because a callback that answers false only discards values:
    // the outer object could still come back looking whole.
    bool too_deep = false;
    const json::parser_callback_t check_depth = [&too_deep](int depth, json::parse_event_t event,
                                                            json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth > MAX_JSON_DEPTH)
            too_deep = true;
        return !too_deep;
    };
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    json value = json::parse(text, check_depth, false);
    if (too_deep || value.is_discarded()) return std::nullopt;
    return value;
}

// The pointer leads into `object` and must not outlive it. A missing member gives null, which
// json_text and is_success both accept.
const json* member(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string dump(const json& value) {
    // Never throws on text that is not UTF-8.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Folds A to Z only, whatever the locale. Passing both end iterators makes texts of different
// length unequal instead of reading past the shorter one.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Accepts the boolean true or the text "true" in any case; a missing member, null or the number 1
// counts as no success.
bool is_success(const json* value) {
    if (value != nullptr && value->is_boolean()) return value->get<bool>();
    return equals_ascii_ci(json_text(value), "true");
}

// The address when it may be offered to the player, else empty.
std::string offered_address(std::string address) {
    return is_https_address(address) ? std::move(address) : std::string();
}

void write_state_file(std::string_view name, std::string_view contents) {
    // Failure leaves the old file, which reads as before.
    platform::replace_file(state_directory() / name, contents);
}

// Parses an optionally signed decimal; nothing for anything else.
std::optional<std::int64_t> parse_i64(std::string_view t) {
    std::string_view digits = t;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    // Checking the digits after one sign refuses "+-5", which from_chars would otherwise read as
    // -5 once the plus is gone.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    // from_chars takes the minus sign itself, which keeps INT64_MIN readable.
    const std::string_view number = t.front() == '+' ? digits : t;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number too large for 64 bits gives nothing, so should_check_now treats such a stamp like a
    // missing one.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::string_view without_trailing_slashes(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/')
        origin.remove_suffix(1);
    return origin;
}

// One request to the service and what follows from its reply: the files of
// the state folder and, for a newer version, the announcement.
CheckResult ask_service(bool manual, const Services& services, editor::UpdateState& state) {
    // The default result stands for failure. The returns before the time stamp is written leave
    // the state folder as it was, so a failed request doesn't start a new 24-hour wait.
    const CheckResult failed;
    if (!services.client || !is_https_address(services.origin)) return failed;
    const std::string url =
        std::string(without_trailing_slashes(services.origin)) + std::string(REQUEST_PATH);
    const auto response = services.client->get(url, {{"User-Agent", std::string(USER_AGENT)}});
    if (!response) return failed;
    if (response->status < 200 || response->status > 299) return failed;
    if (text::trim_white_space(response->body).empty()) return failed;
    const auto reply = parse_json(response->body);
    if (!reply || !reply->is_object()) return failed;
    if (!is_success(member(*reply, "success"))) return failed;

    // Stamped only once the service has reported success.
    write_state_file(LAST_CHECK_FILE, std::to_string(services.clock()));
    UpdateInfo latest{json_text(member(*reply, "latest_version")),
                      offered_address(json_text(member(*reply, "update_url")))};
    // A reply without a version is a failed check, though it counts as one
    // for the 24-hour rule.
    if (latest.latest_version.empty()) return failed;
    // Saved before the version is compared, so a later automatic check can judge it afresh against
    // the running version and the skipped one.
    save_cached_info(latest);

    if (!is_remote_version_newer(latest.latest_version, CURRENT_VERSION)) return {true, false, {}};
    // A skipped version silences automatic checks only; a player who asks by hand still hears of
    // it.
    if (!manual && latest.latest_version == read_trimmed(SKIPPED_VERSION_FILE))
        return {true, false, {}};
    // Without an acceptable address nothing is stored to announce, though the result still reports
    // the newer version. The store must come before `latest` is moved from.
    if (!latest.update_url.empty()) editor::store_found_update(state, latest);
    return {true, true, std::move(latest)};
}

// Runs on the worker's thread, where an escaping exception would end the host's process, so a
// throw becomes a failed result. An automatic check reports through the stored update alone; a
// manual one must also answer the waiting requests.
void run_worker(bool manual, const Services& services, editor::UpdateState& state) noexcept {
    CheckResult result;
    try {
        result = ask_service(manual, services, state);
    } catch (...) {
        result = CheckResult{};
    }
    if (manual) editor::answer_waiting_checks(state, result);
}

// The job holds its own copies of the shared state and the services, so both stay valid if the
// editor closes before the worker ends.
void start_worker(bool manual, const std::shared_ptr<editor::UpdateState>& state,
                  const Services& services) {
    bool started = false;
    try {
        if (services.start_thread)
            started = services.start_thread(
                [manual, state, services] { run_worker(manual, services, *state); });
    } catch (...) {
        started = false;
    }
    // The page must not wait forever for a check that never ran.
    if (!started && manual) editor::answer_waiting_checks(*state, CheckResult{});
}

} // namespace

std::int64_t system_clock_ms() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 reads as 0, which keeps the subtraction in should_check_now from
    // overflowing.
    return std::max<std::int64_t>(0, since_epoch.count());
}

// Nobody joins the thread, so the job must own or share all it touches. A thread that can't be
// created gives false, which start_worker turns into a failed answer for manual requests.
bool start_detached_thread(std::function<void()> job) {
    try {
        std::thread(std::move(job)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

std::string_view configured_origin() {
    return TONWICK_UPDATE_SERVICE;
}

Services production_services(std::shared_ptr<HttpClient> client) {
    Services services;
    services.client = std::move(client);
    services.origin = std::string(configured_origin());
    return services;
}

// Creates the folder on each call, for reads too, and drops the error, so the returned path may
// not exist.
fs::path state_directory() {
    fs::path folder = platform::update_cache_directory();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder;
}

// A file that can't be read and one holding only white space both give an empty text.
std::string read_trimmed(std::string_view name) {
    const auto bytes = platform::read_file(state_directory() / name);
    return bytes ? trimmed(*bytes) : std::string();
}

// Damaged cache text gives empty fields. The address comes back unchecked; check_for_updates
// filters it before use.
UpdateInfo load_cached_info() {
    const auto cached = parse_json(read_trimmed(CACHED_INFO_FILE));
    if (!cached || !cached->is_object()) return {};
    return {json_text(member(*cached, "latest_version")), json_text(member(*cached, "update_url"))};
}

void save_cached_info(const UpdateInfo& info) {
    // Both values go through dump, which escapes quotes and control characters, so parse_json can
    // read the file back.
    write_state_file(CACHED_INFO_FILE, "{\"latest_version\": " + dump(info.latest_version) +
                                           ", \"update_url\": " + dump(info.update_url) + "}");
}

void skip_version(std::string_view version) {
    const std::string skipped = trimmed(version);
    // A blank version leaves the earlier skipped one in place.
    if (skipped.empty()) return;
    write_state_file(SKIPPED_VERSION_FILE, skipped);
}

bool should_check_now(std::int64_t now) {
    const auto last = parse_i64(read_trimmed(LAST_CHECK_FILE));
    if (!last || *last < 1) return true;
    // Neither difference can overflow: now >= 0 and last >= 1.
    if (now - *last >= CHECK_INTERVAL_MS) return true;
    // A stamp slightly ahead of the clock still counts as recent, but one more than the interval
    // ahead means the clock was set back, and waiting for it could block checks for years. With 24
    // hours, a stamp 1 hour ahead waits and one 25 hours ahead checks.
    return *last - now > CHECK_INTERVAL_MS;
}

// Members that aren't strings become their JSON text, so a version sent as the number 1.5 reads as
// "1.5"; null and a missing member give an empty text.
std::string json_text(const json* value) {
    if (value == nullptr || value->is_null()) return {};
    if (value->is_string()) return trimmed(value->get_ref<const std::string&>());
    return trimmed(dump(*value));
}

// Build and pre-release suffixes are cut off first, then each piece counts up to its first
// character that isn't a digit. "1.4.2-beta+7" gives 1, 4, 2; "3rc1" gives 3; empty pieces are
// dropped, so "1..2" gives 1, 2.
std::vector<std::uint64_t> parse_semver(std::string_view text) {
    std::string_view version = text::trim_white_space(text);
    version = version.substr(0, version.find('+'));
    version = version.substr(0, version.find('-'));
    std::vector<std::uint64_t> parts;
    while (true) {
        const std::size_t dot = version.find('.');
        const std::string_view piece = text::trim_white_space(version.substr(0, dot));
        if (!piece.empty()) {
            std::uint64_t number = 0;
            for (char c : piece) {
                if (c < '0' || c > '9') break;
                const auto digit = static_cast<std::uint64_t>(c - '0');
                constexpr auto max = std::numeric_limits<std::uint64_t>::max();
                // Tests before multiplying, so an oversized piece stays at the maximum instead of
                // wrapping round to a small number.
                number = number > (max - digit) / 10 ? max : number * 10 + digit;
            }
            parts.push_back(number);
        }
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    // Callers can count on at least one part, even for an empty text.
    if (parts.empty()) parts.push_back(0);
    return parts;
}

// Compares part by part as numbers, so 1.10 is newer than 1.9. Missing parts count as zero, which
// makes 1.2 and 1.2.0 equal.
bool is_remote_version_newer(std::string_view remote, std::string_view current) {
    const auto r = parse_semver(remote);
    const auto c = parse_semver(current);
    for (std::size_t i = 0; i < std::max(r.size(), c.size()); ++i) {
        const std::uint64_t a = i < r.size() ? r[i] : 0;
        const std::uint64_t b = i < c.size() ? c[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

bool is_https_address(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.size() <= scheme.size() || !equals_ascii_ci(text.substr(0, scheme.size()), scheme))
        return false;
    const char host = text[scheme.size()];
    if (host == '/' || host == '?' || host == '#') return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes of 0x80 and above would be negative and fall under the 0x20
        // test; the cast lets them pass.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

void check_for_updates(bool manual, const std::shared_ptr<editor::UpdateState>& state,
                       const Services& services) {
    if (!manual) {
        // The exchange is atomic, so of several editors opening at once just one goes on.
        if (HAS_RUN_IN_PROCESS.exchange(true)) return;
        UpdateInfo cached = load_cached_info();
        cached.update_url = offered_address(std::move(cached.update_url));
        // The 24-hour rule applies only when the cache holds both a version and an acceptable
        // address; otherwise the service is asked whatever the stamp says.
        if (!cached.latest_version.empty() && !cached.update_url.empty()) {
            // A known update is announced from the cache at once, even when no request follows.
            if (is_remote_version_newer(cached.latest_version, CURRENT_VERSION) &&
                cached.latest_version != read_trimmed(SKIPPED_VERSION_FILE))
                editor::store_found_update(*state, cached);
            if (!should_check_now(services.clock())) return;
        }
    }
    start_worker(manual, state, services);
}

} // namespace update

namespace editor {

using nlohmann::json;

// All three fields change under one lock, so a poll can't pair a new version with an old address.
// A later find replaces one not yet polled.
void store_found_update(UpdateState& state, const update::UpdateInfo& info) {
    const std::lock_guard lock(state.mutex);
    state.url = info.update_url;
    state.version = info.latest_version;
    state.found = true;
}

void answer_waiting_checks(UpdateState& state, const update::CheckResult& result) {
    const std::lock_guard lock(state.mutex);
    // Cleared first: should a copy below fail, the next request starts a
    // check that answers what is still waiting.
    state.manual_in_flight = false;
    try {
        // Requests that joined while the check was running get the same result. Entries already
        // answered but not yet polled keep theirs.
        for (auto& entry : state.pending)
            if (!entry.answer) entry.answer = result;
    } catch (...) {
    }
}

void start_automatic_check(const std::shared_ptr<UpdateState>& state,
                           const update::Services& services) {
    update::check_for_updates(false, state, services);
}

// Requests made while a check is running only join the queue, so three quick ones cause a single
// request to the service, whose result answers all three.
void request_manual_check(const std::shared_ptr<UpdateState>& state,
                          const update::Services& services, json result_id) {
    bool start = false;
    {
        const std::lock_guard lock(state->mutex);
        state->pending.push_back({std::move(result_id), std::nullopt});
        start = !std::exchange(state->manual_in_flight, true);
    }
    // Called after the lock is released, because a worker that fails to start is answered on this
    // very thread by answer_waiting_checks, which takes the same mutex.
    if (start) update::check_for_updates(true, state, services);
}

UpdatePoll poll_update_state(UpdateState& state) {
    UpdatePoll poll;
    const std::lock_guard lock(state.mutex);
    if (state.found) {
        // Only the flag is cleared, so an update is announced once while its address and version
        // stay for update_info_value and download_update.
        state.found = false;
        poll.found = update::UpdateInfo{state.version, state.url};
    }
    // Unanswered requests are carried over in their order to the next poll.
    std::vector<PendingUpdateCheck> waiting;
    for (auto& entry : state.pending) {
        if (entry.answer)
            poll.completions.push_back({std::move(entry.result_id), std::move(*entry.answer)});
        else
            waiting.push_back(std::move(entry));
    }
    state.pending = std::move(waiting);
    return poll;
}

json update_state_changed_payload(const update::UpdateInfo& info) {
    return {{"available", true}, {"url", info.update_url}, {"version", info.latest_version}};
}

json update_completion_payload(const UpdateCompletion& completion) {
    const update::CheckResult& r = completion.result;
    // The id given to request_manual_check goes back as it came, so the page can match the answer
    // to its request.
    return {{"promiseId", completion.result_id},
            {"result",
             {{"available", r.available},
              {"success", r.success},
              {"url", r.info.update_url},
              {"version", r.info.latest_version}}}};
}

json update_info_value(UpdateState& state) {
    const std::lock_guard lock(state.mutex);
    // The version outlives the poll that clears `found`, so the update stays available until
    // skip_update empties it.
    return {{"available", state.found || !state.version.empty()},
            {"url", state.url},
            {"version", state.version}};
}

bool skip_update(UpdateState& state) {
    std::string version;
    {
        const std::lock_guard lock(state.mutex);
        // Taking the version out under the lock means a second skip finds it empty, and
        // skip_version then writes nothing.
        version = std::exchange(state.version, {});
        state.url.clear();
        state.found = false;
    }
    // The file is written outside the lock, which workers also take.
    update::skip_version(version);
    return true;
}

bool download_update(UpdateState& state, const std::function<bool(std::string_view)>& open_url) {
    std::string url;
    {
        const std::lock_guard lock(state.mutex);
        // Copied so the lock isn't held while the address is opened, which may take long.
        url = state.url;
    }
    // With no update stored the address is empty, fails this test and nothing is opened.
    if (!update::is_https_address(url)) return false;
    return open_address(open_url, url);
}

bool open_address(const std::function<bool(std::string_view)>& opener, std::string_view url) {
    // An empty opener falls back to the platform's own way of opening addresses. The address isn't
    // checked here; download_update does that before calling.
    return opener ? opener(url) : platform::open_url(url);
}

} // namespace editor
