#pragma once
// The update check: tells the player when a newer release of Tonwick exists.
//
// An automatic check starts when an editor opens, at most once per process;
// it announces at once a newer release remembered from an earlier answer
// (unless the player skipped that version) and asks the web service only when
// nothing is remembered or the last answer is 24 hours old. A manual check,
// asked for by the page, always asks the service and is answered back to the
// page on the editor's tick. Answers are remembered in three small files of
// the update-cache folder.
//
// How the editor uses it (all on the main thread):
//   create:       state = std::make_shared<editor::UpdateState>();
//                 editor::start_automatic_check(state, services);
//   page asks checkForUpdatesManual with a result id:
//                 editor::request_manual_check(state, services, result_id);
//   every tick:   auto poll = editor::poll_update_state(*state);
//                 each poll.completions entry -> "__juce__complete" with
//                     editor::update_completion_payload(entry);
//                 poll.found -> "updateStateChanged" with
//                     editor::update_state_changed_payload(*poll.found);
//   getUpdateInfo -> editor::update_info_value(*state)
//   skipUpdate    -> editor::skip_update(*state)
//   downloadUpdate-> editor::download_update(*state)
// `services` comes from update::production_services(client), the client from
// the desktop layer's HTTPS client.
//
// Threads: each network check runs on a detached worker thread of its own
// that touches only the UpdateState (through its mutex) and the files of the
// update-cache folder; a worker may outlive its editor, which the shared
// UpdateState allows. The library holding this code, and the one holding the
// HTTP client, must stay mapped while a worker may run: the editor pins both
// before the first check. The UpdateState mutex is always taken alone, never
// together with the engine lock.

#include "http_client.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace editor {
struct UpdateState;
}

namespace update {

inline constexpr std::string_view CURRENT_VERSION = "2.0.1";
inline constexpr std::string_view REQUEST_PATH = "/wp-json/qrz/v1/version-check/Tonwick";
inline constexpr std::string_view USER_AGENT = "Tonwick/2.0.1";

inline constexpr std::string_view LAST_CHECK_FILE = "last_update_check.txt";
inline constexpr std::string_view CACHED_INFO_FILE = "last_update_info.json";
inline constexpr std::string_view SKIPPED_VERSION_FILE = "skipped_update_version.txt";

// A remembered answer is fresh for this long.
inline constexpr std::int64_t CHECK_INTERVAL_MS = 86'400'000;

struct UpdateInfo {
    std::string latest_version;
    std::string update_url;

    bool operator==(const UpdateInfo&) const = default;
};

// What a check found out: whether the service answered usefully, and whether
// it named a newer version (with its info).
struct CheckResult {
    bool success = false;
    bool available = false;
    UpdateInfo info;

    bool operator==(const CheckResult&) const = default;
};

// Milliseconds since the Unix epoch by the system clock; 0 before the epoch.
std::int64_t system_clock_ms();
// Runs the job on a new detached thread; false when no thread could be had.
bool start_detached_thread(std::function<void()> job);

// What a check needs from outside: the network, the service's address, the
// clock and a way to start the worker. Copied into every worker, so each
// member must be safe to use from any thread.
struct Services {
    // Nothing: every check fails quietly, as with an unreachable service.
    std::shared_ptr<HttpClient> client;
    // The service's origin, "https://host" or "https://host/prefix"; the
    // request path is appended. Empty or not https: every check fails quietly.
    std::string origin;
    std::function<std::int64_t()> clock = system_clock_ms;
    // Starts the worker; false when it could not be started.
    std::function<bool(std::function<void()>)> start_thread = start_detached_thread;
};

// The origin the build was configured with; empty unless the build names one.
std::string_view configured_origin();
// The services of the product: the configured origin, the system clock and
// detached threads, over the given client.
Services production_services(std::shared_ptr<HttpClient> client);

// Set by the first automatic check of the process (tests put it back).
extern std::atomic<bool> HAS_RUN_IN_PROCESS;

// The update-cache folder, created with its parents on every call (failure
// ignored).
std::filesystem::path state_directory();
// The trimmed contents of a file of the state folder; empty when missing.
std::string read_trimmed(std::string_view name);
// The remembered answer; both texts empty when there is none or it is broken.
UpdateInfo load_cached_info();
// Remembers an answer as one line of JSON; failure ignored.
void save_cached_info(const UpdateInfo& info);
// Remembers the version the player chose to skip; blank text does nothing.
void skip_version(std::string_view version);
// Whether the last successful check (in the state folder) is older than
// 24 hours at `now`. A missing or broken time stamp makes the check due, and
// so does one more than 24 hours ahead of the clock, so a clock that was once
// wrong cannot stop checks for years.
bool should_check_now(std::int64_t now);

// A reply member as text: absent or null -> empty; a string -> trimmed;
// anything else -> its compact JSON text.
std::string json_text(const nlohmann::json* value);
// The numbered parts of a version text: "2.0.10+build5" -> [2, 0, 10],
// "2.0.1-beta" -> [2, 0, 1], "v3" -> [0]; never empty. Parts too large for
// 64 bits saturate.
std::vector<std::uint64_t> parse_semver(std::string_view text);
// Whether `remote` names a later version than `current`; missing parts count
// as 0, so 2.0.1.0 equals 2.0.1.
bool is_remote_version_newer(std::string_view remote, std::string_view current);
// Whether the text is an https address with a host and no control
// characters: the only kind of update address offered or opened.
bool is_https_address(std::string_view text);

// Starts a check. Automatic (manual false): only the first call of the
// process does anything; it may announce a remembered newer version at once
// and starts a worker when the check is due. Manual: always starts a worker,
// which answers every waiting request of `state` when it is done. Use
// editor::start_automatic_check / editor::request_manual_check.
void check_for_updates(bool manual, const std::shared_ptr<editor::UpdateState>& state,
                       const Services& services);

} // namespace update

namespace editor {

// A manual check the page is waiting for, and its answer once there is one.
struct PendingUpdateCheck {
    nlohmann::json result_id;
    std::optional<update::CheckResult> answer;
};

struct UpdateCompletion {
    nlohmann::json result_id;
    update::CheckResult result;
};

// What a tick has to tell the page.
struct UpdatePoll {
    std::optional<update::UpdateInfo> found;   // a newer version to announce
    std::vector<UpdateCompletion> completions; // in the order the page asked
};

// One per open editor, shared with the workers it started. Every field is
// guarded by `mutex`, which is taken alone (never with the engine lock).
struct UpdateState {
    std::mutex mutex;
    std::string url;     // address of the newer version found
    std::string version; // its version text
    std::vector<PendingUpdateCheck> pending;
    bool found = false;            // found and not yet announced to the page
    bool manual_in_flight = false; // a manual worker runs; new requests wait for it
};

// Remembers a newer version for the page (url, version, found).
void store_found_update(UpdateState& state, const update::UpdateInfo& info);
// Answers every waiting manual request with `result` and ends the manual
// check in flight.
void answer_waiting_checks(UpdateState& state, const update::CheckResult& result);

// The editor was created: the automatic check of the process.
void start_automatic_check(const std::shared_ptr<UpdateState>& state,
                           const update::Services& services);
// The page asked for a manual check. Only one manual check is in flight per
// editor: a request made while one runs waits for its answer.
void request_manual_check(const std::shared_ptr<UpdateState>& state,
                          const update::Services& services, nlohmann::json result_id);
// The tick: takes the version to announce (clearing found) and the answered
// requests (the unanswered stay).
UpdatePoll poll_update_state(UpdateState& state);

// {"available": true, "url": ..., "version": ...} for "updateStateChanged".
nlohmann::json update_state_changed_payload(const update::UpdateInfo& info);
// {"promiseId": id, "result": {"available", "success", "url", "version"}}
// for "__juce__complete".
nlohmann::json update_completion_payload(const UpdateCompletion& completion);

// getUpdateInfo: {"available", "url", "version"}.
nlohmann::json update_info_value(UpdateState& state);
// skipUpdate: remembers the stored version as skipped and forgets it. True.
bool skip_update(UpdateState& state);
// downloadUpdate: opens the stored address when it is https; true when it
// was opened.
bool download_update(UpdateState& state,
                     const std::function<bool(std::string_view)>& open_url = {});
// Opens an address with `opener`, or with the desktop's opener when it is
// empty; true when the opener started.
bool open_address(const std::function<bool(std::string_view)>& opener, std::string_view url);

} // namespace editor
