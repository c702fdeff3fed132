#pragma once
// HOME pointed at a new, empty folder for as long as a ScratchHome lives, so
// that the plug-in's per-user files (presets, logs, captured MIDI) never
// touch the user's own. The folder goes with everything in it, and HOME is
// put back as it was (unset when it was unset).

#include <filesystem>
#include <optional>
#include <string>

namespace harness {

class ScratchHome {
  public:
    // With `logs`, the folder starts with Library/Logs, where the plug-in
    // writes its logs only when it exists. Throws std::runtime_error when no
    // folder can be made.
    enum class Logs { absent, present };
    explicit ScratchHome(Logs logs = Logs::absent);
    ~ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

} // namespace harness
