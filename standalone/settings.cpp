/*
 * Holds the settings as an element tree in memory and moves values between it and the file, the
 * device setup and the plug-in's state. Loading ends with the parsed tree, or with a new one plus
 * a record of a file that could not be used, which the next save puts aside before writing. Plain
 * values sit in the `val` attribute of a VALUE entry, the device setup in a child element of one.
 * Setters change only the tree, so nothing reaches the disk until save() runs.
 */
#include "settings.h"

#include "clap_host.h"
#include "juce_base64.h"
#include "platform.h"
#include "state.h"
#include "text.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ROOT = "PROPERTIES";
constexpr std::string_view VALUE = "VALUE";

Element new_document() {
    return Element(std::string(ROOT));
}

// The first VALUE child named `key`, or nullptr.
template <typename E> auto* find_value(E& root, std::string_view key) {
    for (auto& child : root.children)
        if (child.name == VALUE && child.get("name") == key) return &child;
    // The cast gives the null the same pointer type as `&child`, const or not, which the deduced
    // return type needs.
    return static_cast<decltype(&root.children.front())>(nullptr);
}

// A name beside the file that no earlier copy holds.
fs::path aside_path(const fs::path& path) {
    fs::path candidate = path;
    candidate += ".unreadable";
    // Each pass tests one name and then builds the next: ".unreadable" first, then
    // ".unreadable-1", ".unreadable-2" and so on. A name whose check fails with an error counts as
    // taken.
    for (int i = 1; i < 1000; ++i) {
        std::error_code ec;
        if (!fs::exists(candidate, ec) && !ec) return candidate;
        candidate = path;
        candidate += ".unreadable-" + std::to_string(i);
    }
    return candidate;
}

} // namespace

Settings::Settings() : root_(new_document()), path_(platform::standalone_settings_file()) {}

Settings Settings::load() {
    return load(platform::standalone_settings_file());
}

Settings Settings::load(const fs::path& path) {
    Settings settings;
    // Replaces the default path set by the constructor, so that save() writes to the file that was
    // read.
    settings.path_ = path;
    std::error_code ec;
    if (!fs::exists(path, ec)) return settings;
    // Held to the limit of every other document: a damaged or hostile file
    // cannot hold up the start, and is set aside like any unusable one.
    std::optional<std::string> bytes = platform::read_file(path, MAX_DOCUMENT_BYTES);
    // Equality holds only when valid_utf8() gives the text back unchanged; a file with broken
    // bytes is not repaired but treated as unusable.
    if (bytes && text::valid_utf8(*bytes) == *bytes) {
        if (auto root = Element::parse(*bytes); root && root->name == ROOT) {
            settings.root_ = std::move(*root);
            return settings;
        }
    }
    // Present but of no use: its bytes go aside at the first save.
    settings.unusable_ = bytes ? std::move(bytes) : std::optional<std::string>(std::string());
    return settings;
}

bool Settings::save() {
    if (!persist) return false;
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    // An empty string here still means there is a file to keep: it could not be read, or held no
    // bytes. On failure `unusable_` stays set, so the file is not replaced and the next save tries
    // again.
    if (unusable_) {
        fs::path aside = aside_path(path_);
        bool kept = false;
        if (!unusable_->empty()) {
            kept = platform::replace_file(aside, *unusable_);
        } else {
            // Without options copy_file refuses an existing target, so an earlier copy is not
            // overwritten.
            fs::copy_file(path_, aside, ec); // unreadable to us: let the system try
            kept = !ec;
        }
        if (!kept) {
            std::fprintf(stderr,
                         "settings: could not keep the unreadable %s aside; not replacing it\n",
                         path_.c_str());
            return false;
        }
        std::fprintf(stderr, "settings: the unreadable %s was kept as %s\n", path_.c_str(),
                     aside.c_str());
        // Cleared once the copy exists, so later saves do not make another one, even if the write
        // below fails.
        unusable_.reset();
    }
    if (!platform::replace_file(path_, root_.to_xml())) {
        std::fprintf(stderr, "settings: could not write %s\n", path_.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> Settings::value(std::string_view key) const {
    const Element* entry = find_value(root_, key);
    if (entry == nullptr) return std::nullopt;
    return entry->get("val");
}

Element& Settings::entry_mut(std::string_view key) {
    if (Element* entry = find_value(root_, key)) return *entry;
    Element entry{std::string(VALUE)};
    entry.set("name", key);
    return root_.add_child(std::move(entry));
}

// Drops child elements, so an entry holds either text or elements; set_device_config() does the
// reverse and removes `val`.
void Settings::set_value(std::string_view key, std::string_view text) {
    Element& entry = entry_mut(key);
    entry.children.clear();
    entry.set("val", text);
}

audio::DeviceConfig Settings::device_config() const {
    audio::DeviceConfig setup;
    const Element* entry = find_value(root_, "audioSetup");
    const Element* device = entry ? entry->find_child("DEVICESETUP") : nullptr;
    if (device == nullptr) return setup;
    setup.output = device->get("audioOutputDeviceName").value_or("");
    setup.rate =
        audio::sane_rate(state::juce_double_value(device->get("audioDeviceRate").value_or("0")));
    std::int32_t buffer = state::juce_int_value(device->get("audioDeviceBufferSize").value_or("0"));
    // Negative sizes become 0; a bare cast would turn -256 into 4294967040.
    setup.buffer = buffer > 0 ? static_cast<std::uint32_t>(buffer) : 0;
    for (const Element& child : device->children)
        if (child.name == "MIDIINPUT")
            if (auto name = child.get("name")) setup.midi_inputs.push_back(*name);
    setup.midi_output = device->get("defaultMidiOutput").value_or("");
    return setup;
}

// Rebuilds the DEVICESETUP element from `setup`. The identifiers are not part of DeviceConfig, so
// they are first copied out of the old element and matched again by port name.
void Settings::set_device_config(const audio::DeviceConfig& setup) {
    std::vector<std::pair<std::string, std::string>> old_inputs;
    std::string output_identifier;
    if (const Element* entry = find_value(root_, "audioSetup")) {
        if (const Element* old = entry->find_child("DEVICESETUP")) {
            for (const Element& child : old->children)
                if (child.name == "MIDIINPUT")
                    old_inputs.emplace_back(child.get("name").value_or(""),
                                            child.get("identifier").value_or(""));
            // The identifier belongs to the old port, so it is carried over only while the name is
            // the same.
            if (old->get("defaultMidiOutput") == setup.midi_output)
                output_identifier = old->get("defaultMidiOutputDevice").value_or("");
        }
    }

    Element device("DEVICESETUP");
    device.set("deviceType", "CoreAudio");
    device.set("audioOutputDeviceName", setup.output);
    device.set("audioInputDeviceName", "");
    device.set_double("audioDeviceRate", setup.rate);
    device.set("audioDeviceBufferSize", std::to_string(setup.buffer));
    // With no MIDI output both attributes are left out, which device_config() reads back as an
    // empty name.
    if (!setup.midi_output.empty()) {
        device.set("defaultMidiOutput", setup.midi_output);
        device.set("defaultMidiOutputDevice", output_identifier);
    }
    for (const std::string& name : setup.midi_inputs) {
        Element input("MIDIINPUT");
        input.set("name", name);
        std::string identifier;
        // Each match is used up, so ports sharing a name keep their own identifiers in order: old
        // A=1, A=2 and new A, A, B give 1, 2 and an empty one.
        for (auto it = old_inputs.begin(); it != old_inputs.end(); ++it) {
            if (it->first == name) {
                identifier = std::move(it->second);
                old_inputs.erase(it);
                break;
            }
        }
        input.set("identifier", identifier);
        device.add_child(std::move(input));
    }

    // Only now may the old entry be emptied: the identifiers were read from it above.
    Element& entry = entry_mut("audioSetup");
    entry.remove("val");
    entry.children.clear();
    entry.add_child(std::move(device));
}

namespace {

// Null when the plug-in or its get_extension is missing; callers also check the function they
// need.
const clap_plugin_state_t* state_extension(const clap_plugin_t* plugin) {
    if (plugin == nullptr || plugin->get_extension == nullptr) return nullptr;
    return static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
}

} // namespace

void save_plugin_state(const clap_plugin_t* plugin, Settings& settings) {
    const clap_plugin_state_t* state = state_extension(plugin);
    if (state == nullptr || state->save == nullptr) return;
    host::MemoryStream stream;
    // A refused save may have written part of a document: the state saved
    // earlier stays.
    if (!state->save(plugin, &stream.out) || stream.data.empty()) return;
    // The bytes written through `stream.out` are collected in `stream.data`. Three bytes become
    // "3." and four characters.
    settings.set_value("filterState", juce_base64::encode(stream.data));
}

// A missing key, text that does not decode or a byte count of zero leaves the plug-in as it is,
// without a call to its load function.
void reload_plugin_state(const clap_plugin_t* plugin, const Settings& settings) {
    std::optional<std::string> text = settings.value("filterState");
    if (!text) return;
    std::optional<std::vector<std::uint8_t>> bytes = juce_base64::decode(*text);
    if (!bytes || bytes->empty()) return;
    const clap_plugin_state_t* state = state_extension(plugin);
    if (state == nullptr || state->load == nullptr) return;
    host::MemoryStream stream;
    stream.data = std::move(*bytes);
    state->load(plugin, &stream.in);
}
