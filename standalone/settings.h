#pragma once
// The standalone application's settings file, "Tonwick.settings": a
// properties document (root PROPERTIES, one VALUE per key) holding the main
// window's position, the hosted plug-in's saved state and the device setup.
// Keys the application does not know are kept and written back.
//
// Main thread only.

#include "audio/device_config.h"
#include "clap_abi.h"
#include "xml.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The plug-in's limit on the size of its documents, held to for the
// documents the application reads too (its settings file, the view
// settings): a larger file is refused unread.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 16u << 20;

class Settings {
  public:
    Settings();

    // The file at `path` (platform::standalone_settings_file() by default);
    // a missing, unreadable or foreign file gives a new document. A file
    // that exists but cannot be used is copied aside before the first save
    // replaces it, so nothing the user had is lost unseen.
    static Settings load();
    static Settings load(const std::filesystem::path& path);

    // Writes the whole document through a new file and a rename, creating
    // the folder. Does nothing when `persist` is off. Failures are reported
    // on stderr; the answer tells whether the file now holds the document.
    bool save();

    // The `val` of the first VALUE with that name; later ones are not seen.
    std::optional<std::string> value(std::string_view key) const;
    // The first VALUE with that name, appended when there is none.
    Element& entry_mut(std::string_view key);
    void set_value(std::string_view key, std::string_view text);

    audio::DeviceConfig device_config() const;
    void set_device_config(const audio::DeviceConfig& setup);

    const Element& root() const { return root_; }
    const std::filesystem::path& path() const { return path_; }
    // Off for runs that must leave the file as it is.
    bool persist = true;

  private:
    Element root_;
    std::filesystem::path path_;
    // The bytes of a file that could not be used, until they are set aside.
    std::optional<std::string> unusable_;
};

// The plug-in's state (its "clap.state" save) into `filterState`. Nothing
// changes when the plug-in has no state extension, refuses, or gives no bytes.
void save_plugin_state(const clap_plugin_t* plugin, Settings& settings);
// `filterState` back into the plug-in through its state extension.
void reload_plugin_state(const clap_plugin_t* plugin, const Settings& settings);
