#pragma once
// The per-user data folder: presets (one document per file, named after the
// preset), the default preset loaded into new instances, the editor's view
// settings, the default keyswitch layout and the saved keyswitch layouts, plus
// the factory presets that ship with the plug-in.
//
// Main thread only. File-system errors count as absence: writes that fail are
// reported as false or ignored, listings that fail are empty, reads that fail
// give nothing. Two instances share the folder without locking; every
// document is written to a temporary file beside it and renamed into place,
// so a reader never sees half a file.
//
// A name never leaves its folder: names with a path separator or NUL, and the
// names "." and "..", are refused like any failed operation.

#include "documents.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct Processor;

namespace files {

namespace fs = std::filesystem;

struct FactoryPreset {
    std::string_view name;
    // The document exactly as written to ⟨name⟩.xml: one line, no
    // declaration, no line end.
    std::string_view text;
};

inline constexpr std::size_t FACTORY_PRESET_COUNT = 19;
// Entries from this one on are the newer set, installed once per data folder.
inline constexpr std::size_t FIRST_NEWER_FACTORY_PRESET = 9;
extern const std::array<FactoryPreset, FACTORY_PRESET_COUNT> FACTORY_PRESETS;

// Written once the newer factory presets were installed into a data folder.
inline constexpr std::string_view PRESETS_INSTALLED_MARKER = "v2-presets-installed";
inline constexpr std::string_view PRESETS_INSTALLED_MARKER_TEXT = "v2 factory presets installed\n";

// Stem for names that come out empty after cleaning.
inline constexpr std::string_view IMPORTED_PRESET_STEM = "Imported Preset";
inline constexpr std::size_t MAX_STEM_CHARACTERS = 120;
// File names are limited to 255 bytes; a stem keeps room for " (n)" and ".xml".
inline constexpr std::size_t MAX_STEM_BYTES = 238;
// No preset comes near this size: a larger file is refused unread, wherever
// it is met (a load, an import, an export, a bundle entry).
inline constexpr std::size_t MAX_PRESET_SIZE = 1u << 20;

// A preset as a listing of the presets folder shows it.
struct PresetFile {
    std::string name; // the file's stem, invalid UTF-8 repaired
    fs::path path;
};

struct Files {
    fs::path root;
    fs::path presets;
    fs::path default_preset;
    fs::path ui_state;
    fs::path keyswitch_default;
    fs::path keyswitch_layouts;

    // The paths under the user's data folder; creates the presets folder and
    // its parents (a failure is ignored).
    Files();

    fs::path presets_installed_marker() const { return root / PRESETS_INSTALLED_MARKER; }

    // Once at instance creation: installs the factory presets the folder
    // lacks, then loads the default preset, the view settings and the default
    // keyswitch layout when their files can be read.
    void initialise_instance(Processor& processor, UiSettings& ui) const;

    // Writes all factory presets, replacing files of the same names. True
    // when every one was written.
    bool create_factory_presets() const;

    // Preset names, sorted as keyswitch_layout_list sorts layouts.
    std::vector<std::string> preset_list() const;
    // The presets with their files, from one listing, in preset_list's order.
    std::vector<PresetFile> preset_files() const;
    // presets / (name + ".xml"), the name as given; nothing for a name that
    // would leave the folder.
    std::optional<fs::path> preset_path(std::string_view name) const;
    // The file of the listed preset of that name (its stem, so "Pad.XML" is
    // the preset "Pad"); nothing when the list has no such preset. Names are
    // matched against the folder's own entries, so no name reaches outside.
    std::optional<fs::path> preset_file(std::string_view name) const;
    // Where a preset of that name is saved: its listed file, or preset_path.
    std::optional<fs::path> preset_save_path(std::string_view name) const;
    // The listed preset's text when it is UTF-8 of at most MAX_PRESET_SIZE
    // bytes, parses, and its root is TonwickState.
    std::optional<std::string> read_preset(std::string_view name) const;
    // Removes the listed preset's file. A read-only one too: removing needs
    // only the folder's permission, and the file's own mode, which a second
    // name of it (a hard link) shares, is never changed.
    bool delete_preset(std::string_view name) const;
    // Removes every preset file; true unless one could not be removed.
    bool remove_presets() const;

    // Every parameter back to its default (reset_parameters); the preset
    // document that results. MIDI-learn links and the keyswitch layout stay.
    std::string reset_controls(Processor& processor, UiSettings& ui) const;
    bool write_ui_state(std::string_view text) const;
    // After a reset: writes the default preset, rewrites the factory presets,
    // and answers whether the default preset was written and all of them now
    // exist.
    bool finish_factory_reset(std::string_view text) const;

    // Layout names sorted by their lower-cased text, compared byte by byte
    // as UTF-8; equal ones keep the folder's order.
    std::vector<std::string> keyswitch_layout_list() const;
    // keyswitch_layouts / (sanitize_preset_file_stem(name) + ".xml").
    std::optional<fs::path> keyswitch_layout_path(std::string_view name) const;
    // The file of the listed layout named `name` as the list shows it, or
    // else as keyswitch_layout_path cleans it; nothing when there is none.
    std::optional<fs::path> keyswitch_layout_file(std::string_view name) const;
    // Where a layout of that name is saved: its listed file, or
    // keyswitch_layout_path.
    std::optional<fs::path> keyswitch_layout_save_path(std::string_view name) const;
    bool delete_keyswitch_layout(std::string_view name) const;
};

// Every parameter back to its default. Copies values only, so it may run
// under the engine lock.
void reset_parameters(Processor& processor);

// A file stem made from a free-form name: trimmed, the nine characters
// / \ : * ? " < > | replaced by '_', "Imported Preset" when nothing is left,
// at most 120 characters and MAX_STEM_BYTES bytes.
std::string sanitize_preset_file_stem(std::string_view name);
// folder / (stem + ".xml"), or the first of "stem (2).xml", "stem (3).xml"...
// whose stem no preset file has (whatever the case of its extension).
// Nothing is created.
std::optional<fs::path> make_unique_preset_file(const fs::path& folder, std::string_view name);
// Writes `text` as a new preset file named as make_unique_preset_file names
// it, never replacing anything: a name taken meanwhile (another instance
// importing, a folder or dangling link of that name) moves on to the next
// number. The file made, or nothing when it could not be written.
std::optional<fs::path> create_unique_preset_file(const fs::path& folder, std::string_view name,
                                                  std::string_view text);

// Makes new preset files in one folder as create_unique_preset_file does, for
// many presets at once: the folder is listed once, and the names it makes are
// remembered.
class PresetMaker {
  public:
    explicit PresetMaker(fs::path folder);
    std::optional<fs::path> create(std::string_view name, std::string_view text);

  private:
    fs::path folder_;
    std::unordered_set<std::string> taken_; // stems of the folder's preset files
};

// The file a listing shows under `name`, as Files::preset_file finds it: the
// one named name + ".xml", else the first whose name reads as `name`.
std::optional<fs::path> find_preset(const std::vector<PresetFile>& listing, std::string_view name);

// False for a name that, joined to a folder, would reach outside it.
bool is_safe_file_stem(std::string_view stem);

// The whole file when it is a regular file of at most `limit` bytes holding
// valid UTF-8.
std::optional<std::string> read_text_file(const fs::path& path,
                                          std::size_t limit = state::MAX_DOCUMENT_SIZE);
// True when the text is a preset or state document: it parses and its root
// element is TonwickState.
bool is_state_document(std::string_view text);
// Replaces the file's contents through a temporary file in its folder.
bool write_text_file(const fs::path& path, std::string_view text);
// Creates the folder and its parents; true when it is a folder now.
bool create_folder(const fs::path& folder);

} // namespace files
