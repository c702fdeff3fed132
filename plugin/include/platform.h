#pragma once
// Where the user's files live, and opening a link in the user's browser.
//
// Every per-user folder hangs off the home folder named by HOME and is spelled
// only here. HOME is read at each call; when it is unset, empty or not an
// absolute path the home folder is /tmp, never the host's working directory.
// Nothing here creates a folder: the users of each folder create what they
// write into.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// HOME, or "/tmp" when it is unset, empty or relative.
std::filesystem::path home_directory();
// <home>/Library
std::filesystem::path application_data_directory();
// <home>/Library/Tonwick: presets, default preset, view settings, layouts.
std::filesystem::path data_directory();
// <home>/Library/Caches/Tonwick: the program's cache folder.
std::filesystem::path temp_directory();
// <home>/Library/Caches/Tonwick/TonwickCapturedMidi: exported takes.
std::filesystem::path captured_midi_directory();
// <home>/Library/Logs
std::filesystem::path logs_directory();
// <home>/Library/Orrevin/Tonwick: the update check's remembered answers.
std::filesystem::path update_cache_directory();
// <home>/Library/Application Support
std::filesystem::path application_support_directory();
// <home>/Library/Application Support/Tonwick.settings: the standalone's settings.
std::filesystem::path standalone_settings_file();

// The bytes of a regular file (following links); nothing for anything else,
// so a FIFO or device placed where a document is expected never blocks, and
// nothing for a file larger than `limit` bytes, which is not read.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t limit = SIZE_MAX);
// Writes the bytes to a new file in the same folder, flushes it to disk and
// renames it over `path`: readers see the old file or the new one, never a
// part. The new file gets the usual permissions (0666 less the umask).
bool replace_file(const std::filesystem::path& path, std::string_view contents);
// Writes the bytes the same way, but publishes them only under a name that is
// free: nothing of that name may exist, not even a folder or a dangling link.
// Two writers never end up with the same file.
enum class Created { yes, taken, failed };
Created create_new_file(const std::filesystem::path& path, std::string_view contents);

// Opens an http or https address with the desktop's URL opener, without
// waiting for it. Any other text is refused. True when the opener started.
bool open_url(std::string_view url);

} // namespace platform
