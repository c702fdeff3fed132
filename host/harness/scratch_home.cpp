/*
 * Makes a temporary folder, points the process's HOME at it, and on destruction puts HOME back and
 * deletes the folder.
 */
#include "scratch_home.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace harness {

ScratchHome::ScratchHome(Logs logs) {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tonwick-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder for HOME");
    path_ = pattern;
    if (logs == Logs::present) std::filesystem::create_directories(path_ / "Library" / "Logs");
    if (const char* home = std::getenv("HOME")) previous_ = home;
    setenv("HOME", path_.c_str(), 1);
}

ScratchHome::~ScratchHome() {
    if (previous_)
        setenv("HOME", previous_->c_str(), 1);
    else
        unsetenv("HOME");
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace harness
