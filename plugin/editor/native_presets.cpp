// The preset functions: the preset list and the current preset, loading,
// saving and deleting presets, the default preset, the factory reset, and
// moving presets in and out of the data folder one by one or as a bundle.
//
// Names from the page are only looked up among the files the preset folder
// lists, and every file is written whole through a temporary file. Imports
// never replace a preset: a taken name gets the next free number.
//
// Imports and bundle exports read and write up to a thousand files, each
// flushed to the disk: they run on the editor's worker, with copies of the
// data folder's paths, and answer the page on the editor's tick.

#include "native.h"

#include "documents.h"
#include "editor.h"
#include "files.h"
#include "guard.h"
#include "platform.h"
#include "text.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

namespace editor::native {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view FACTORY_DEFAULT = "Factory Default";
constexpr std::string_view BUNDLE_FORMAT = "TonwickPresetBundle";
constexpr int BUNDLE_VERSION = 1;
// No bundle of ours comes near these; a larger one is refused whole, on
// export as on import, so a bundle that is written can always be read back.
constexpr std::size_t MAX_BUNDLE_SIZE = 16u << 20;
constexpr std::size_t MAX_BUNDLE_ENTRIES = 1000;
constexpr std::size_t MAX_BUNDLE_DEPTH = 32;

void emit_preset_list(Inner& inner) {
    inner.emit("presetListChanged", inner.preset_list());
}

void emit_current_preset(Inner& inner) {
    inner.emit("currentPresetChanged", inner.shared->current_preset);
}

// The preset document of the engine as it stands: the values are copied
// under the lock and the text is built after it.
std::string preset_text_in_force(Inner& inner) {
    state::StateValues values;
    {
        auto engine = inner.shared->lock();
        values = state::state_values(engine->processor, engine->ui);
    }
    return state::get_xml_preset_state(values);
}

// Loads the listed preset into the engine: read and parsed first, only
// copied in under the lock. False when it is missing, unreadable, too large
// or no preset document.
bool apply_preset(Inner& inner, std::string_view name) {
    const auto path = inner.files.preset_file(name);
    if (!path) return false;
    const auto text = files::read_text_file(*path, files::MAX_PRESET_SIZE);
    if (!text) return false;
    std::optional<state::StateDocument> document = state::read_preset_document(*text);
    if (!document) return false;
    const auto links = document->midi_links;
    {
        auto engine = inner.shared->lock();
        state::apply_preset_document(engine->processor, engine->ui, *document);
    }
    // The links the preset replaced leave with the document, after the lock.
    // They live only in the saved state: the host is told when they changed.
    if (document->midi_links != links) inner.host.mark_dirty();
    return true;
}

// What a panel's answer makes of the chosen path (nothing: cancelled): the
// page's answer, or nothing when it kept the promise for the worker.
using PanelAnswer =
    std::function<NativeAnswer(Inner& inner, std::optional<std::string> path, Promise& promise)>;

// Shows a file panel and answers the page's promise once the panel closes.
// The page waits; the editor does not. Without a view, or while another
// panel of this editor is open, the call answers at once as cancelled.
NativeAnswer answer_with_panel(Inner& inner, const FilePanel& panel, Promise& promise,
                               PanelAnswer answer) {
    if (!inner.web_view || inner.file_panel_open) return json(true);
    inner.file_panel_open = true;
    auto waiting = std::make_shared<Promise>(std::move(promise));
    auto done = [editor = inner.weak_from_this(), waiting,
                 answer = std::move(answer)](std::optional<std::string> path) {
        // The editor may have closed while the panel was open.
        const auto in = editor.lock();
        if (!in) return;
        Inner::Entry entry(*in);
        in->file_panel_open = false;
        if (in->closed) return;
        NativeAnswer result = fault::guarded("file panel", NativeAnswer(json(false)), [&] {
            return answer(*in, std::move(path), *waiting);
        });
        if (result) waiting->resolve(std::move(*result));
    };
    try {
        inner.web_view->show_file_panel(panel, std::move(done));
    } catch (...) {
        inner.file_panel_open = false;
        throw;
    }
    return std::nullopt;
}

FilePanel panel_of(FilePanel::Kind kind, std::string title, std::string filter,
                   std::string extension) {
    FilePanel panel;
    panel.kind = kind;
    panel.title = std::move(title);
    panel.folder = platform::home_directory().string();
    panel.filter_name = std::move(filter);
    panel.extension = std::move(extension);
    return panel;
}

// Copies a file whole through a temporary file beside the target; never onto
// itself (the same file under any name).
bool copy_whole(const fs::path& source, const fs::path& target, std::size_t limit) {
    std::error_code ec;
    if (fs::equivalent(source, target, ec)) return false;
    const auto bytes = platform::read_file(source, limit);
    return bytes && platform::replace_file(target, *bytes);
}

// On the worker: a preset document chosen by the user, stored as a new
// preset named after its file.
bool import_preset_file(const files::Files& files, const fs::path& source) {
    const auto text = files::read_text_file(source, files::MAX_PRESET_SIZE);
    if (!text || !files::is_state_document(*text)) return false;
    files::create_folder(files.presets);
    return files::create_unique_preset_file(files.presets, source.stem().string(), *text)
        .has_value();
}

// One bundle entry for a listed preset; none when it is missing, unreadable,
// too large or empty.
std::optional<json> bundle_entry(const std::vector<files::PresetFile>& listing,
                                 const std::string& name) {
    const auto path = files::find_preset(listing, name);
    if (!path) return std::nullopt;
    auto text = files::read_text_file(*path, files::MAX_PRESET_SIZE);
    if (!text || text->empty()) return std::nullopt;
    json entry = json::object();
    entry["name"] = name;
    entry["xml"] = std::move(*text);
    return entry;
}

// What a bundle import did: the page's answer, and whether the preset list
// is to be sent (the import reached the presets).
struct BundleImport {
    bool answer = false;
    bool walked = false;
};

// On the worker: imports every good entry of a bundle file as a new preset.
// False when the file is no bundle that can be read, or an entry could not be
// written; bad entries are skipped one by one. The folder is listed once for
// the whole bundle.
BundleImport import_bundle(const files::Files& files, const fs::path& path) {
    const auto text = files::read_text_file(path, MAX_BUNDLE_SIZE);
    if (!text) return {};
    const auto bundle = parse_json(*text, MAX_BUNDLE_SIZE, MAX_BUNDLE_DEPTH);
    if (!bundle || !bundle->is_object()) return {};
    const auto presets = bundle->find("presets");
    if (presets == bundle->end() || !presets->is_array()) return {};
    if (presets->size() > MAX_BUNDLE_ENTRIES) return {};
    if (presets->empty()) return {true, false};

    files::create_folder(files.presets);
    files::PresetMaker maker(files.presets);
    bool all_written = true;
    for (std::size_t i = 0; i < presets->size(); ++i) {
        const json& entry = (*presets)[i];
        if (!entry.is_object()) continue;
        const auto xml = entry.find("xml");
        if (xml == entry.end() || !xml->is_string()) continue;
        const auto& document = xml->get_ref<const std::string&>();
        if (document.size() > files::MAX_PRESET_SIZE) continue;
        if (!files::is_state_document(document)) continue;
        std::string name;
        if (const auto n = entry.find("name"); n != entry.end() && n->is_string())
            name = n->get<std::string>();
        // Every entry counts, skipped ones too.
        if (text::trim_white_space(name).empty())
            name = std::string(files::IMPORTED_PRESET_STEM) + " " + std::to_string(i + 1);
        if (!maker.create(name, document)) all_written = false;
    }
    return {all_written, true};
}

// The continuation of an import: the preset list (listed on the worker) to
// the page when `send_list`, then the answer.
Continuation answer_import(const files::Files& files, bool answer, bool send_list) {
    json list = send_list ? json(files.preset_list()) : json();
    return [answer, send_list, list = std::move(list)](Inner& in, Promise&) -> NativeAnswer {
        if (send_list) in.emit("presetListChanged", list);
        return answer;
    };
}

// On the worker: the bundle of the named presets (every preset for none) as
// its file's text, the names resolved against one listing of the folder;
// nothing when there is nothing to export or the bundle would be larger
// than an import takes.
std::optional<std::string> bundle_text(const files::Files& files, std::vector<std::string> names) {
    const std::vector<files::PresetFile> listing = files.preset_files();
    if (names.empty())
        for (const files::PresetFile& preset : listing)
            names.push_back(preset.name);
    if (names.empty()) return std::nullopt;

    json entries = json::array();
    std::size_t size = 0;
    for (const std::string& name : names) {
        auto entry = bundle_entry(listing, name);
        if (!entry) continue;
        size += name.size() + (*entry)["xml"].get_ref<const std::string&>().size();
        if (entries.size() == MAX_BUNDLE_ENTRIES || size > MAX_BUNDLE_SIZE) return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    json bundle = json::object();
    bundle["format"] = BUNDLE_FORMAT;
    bundle["presets"] = std::move(entries);
    bundle["version"] = BUNDLE_VERSION;
    std::string text = json_text(bundle);
    if (text.size() > MAX_BUNDLE_SIZE) return std::nullopt;
    return text;
}

} // namespace

NativeAnswer get_presets(Inner& inner, const json&, Promise&) {
    return inner.preset_list();
}

NativeAnswer get_current_preset(Inner& inner, const json&, Promise&) {
    return inner.shared->current_preset;
}

NativeAnswer load_preset(Inner& inner, const json& args, Promise&) {
    const auto name = arg_string(args, 0);
    if (!name || !apply_preset(inner, *name)) return false;
    inner.shared->current_preset = *name;
    emit_current_preset(inner);
    return true;
}

NativeAnswer save_preset(Inner& inner, const json& args, Promise&) {
    const auto name = non_blank(arg_string(args, 0));
    if (!name) return false;
    const std::string text = preset_text_in_force(inner);
    files::create_folder(inner.files.presets);
    // Saved under the name as given: spaces at its ends are kept.
    const auto path = inner.files.preset_save_path(*name);
    if (!path || !files::write_text_file(*path, text)) return false;
    inner.shared->current_preset = *name;
    emit_preset_list(inner);
    emit_current_preset(inner);
    return true;
}

NativeAnswer delete_preset(Inner& inner, const json& args, Promise&) {
    const auto name = arg_string(args, 0);
    if (!name || !inner.files.delete_preset(*name)) return false;
    // The current preset keeps its name, even when it named this file.
    emit_preset_list(inner);
    return true;
}

NativeAnswer set_default_preset(Inner& inner, const json& args, Promise&) {
    const auto name = arg_string(args, 0);
    if (!name || !apply_preset(inner, *name)) return false;
    // The default holds the preset as the engine now holds it, not a copy of
    // the file.
    const bool written =
        files::write_text_file(inner.files.default_preset, preset_text_in_force(inner));
    inner.shared->current_preset = *name;
    emit_current_preset(inner);
    return written;
}

NativeAnswer factory_reset(Inner& inner, const json&, Promise&) {
    if (!inner.files.remove_presets()) return false;
    state::StateValues values;
    {
        auto engine = inner.shared->lock();
        files::reset_parameters(engine->processor);
        values = state::state_values(engine->processor, engine->ui);
    }
    if (!inner.files.finish_factory_reset(state::get_xml_preset_state(values))) return false;
    inner.shared->current_preset = std::string(FACTORY_DEFAULT);
    emit_preset_list(inner);
    emit_current_preset(inner);
    return true;
}

NativeAnswer import_preset(Inner& inner, const json&, Promise& promise) {
    return answer_with_panel(
        inner, panel_of(FilePanel::Kind::Open, "Import Preset", "Preset", "xml"), promise,
        [](Inner& in, std::optional<std::string> chosen, Promise& waiting) -> NativeAnswer {
            if (!chosen) return json(true);
            const fs::path source(*chosen);
            if (!source.has_filename()) return json(true);
            in.background.run(waiting, [files = in.files, source] {
                const bool imported = import_preset_file(files, source);
                return answer_import(files, imported, true);
            });
            return std::nullopt;
        });
}

NativeAnswer export_preset(Inner& inner, const json& args, Promise& promise) {
    const auto name = arg_string(args, 0);
    if (!name) return false;
    auto source = inner.files.preset_file(*name);
    if (!source) return false;
    return answer_with_panel(
        inner, panel_of(FilePanel::Kind::Save, "Export Preset", "Preset", "xml"), promise,
        [source = std::move(*source)](Inner&, std::optional<std::string> chosen,
                                      Promise&) -> NativeAnswer {
            if (!chosen) return json(true);
            return json(copy_whole(source, fs::path(*chosen), files::MAX_PRESET_SIZE));
        });
}

NativeAnswer import_preset_bundle(Inner& inner, const json&, Promise& promise) {
    return answer_with_panel(
        inner, panel_of(FilePanel::Kind::Open, "Import Preset Bundle", "Bundle", "json"), promise,
        [](Inner& in, std::optional<std::string> chosen, Promise& waiting) -> NativeAnswer {
            if (!chosen) return json(true);
            in.background.run(waiting, [files = in.files, path = fs::path(*chosen)] {
                const BundleImport imported = import_bundle(files, path);
                return answer_import(files, imported.answer, imported.walked);
            });
            return std::nullopt;
        });
}

NativeAnswer export_preset_bundle(Inner& inner, const json& args, Promise& promise) {
    std::vector<std::string> names;
    if (args.is_array() && !args.empty() && args[0].is_array()) {
        // A bundle holds at most so many presets: more names cannot make one.
        if (args[0].size() > MAX_BUNDLE_ENTRIES) return false;
        names = string_list(args[0]);
    }
    // Read and built on the worker; the panel is shown once the bundle is
    // ready, and what it chooses is written on the worker again.
    inner.background.run(promise, [files = inner.files, names = std::move(names)]() mutable {
        auto text = bundle_text(files, std::move(names));
        if (!text) return Continuation([](Inner&, Promise&) -> NativeAnswer { return false; });
        auto bundle = std::make_shared<const std::string>(std::move(*text));
        return Continuation([bundle](Inner& in, Promise& waiting) {
            return answer_with_panel(
                in, panel_of(FilePanel::Kind::Save, "Export Preset Bundle", "Bundle", "json"),
                waiting,
                [bundle](Inner& in, std::optional<std::string> chosen,
                         Promise& chose) -> NativeAnswer {
                    if (!chosen) return json(true);
                    in.background.run(chose, [bundle, target = fs::path(*chosen)] {
                        const bool written = platform::replace_file(target, *bundle);
                        return Continuation(
                            [written](Inner&, Promise&) -> NativeAnswer { return written; });
                    });
                    return std::nullopt;
                });
        });
    });
    return std::nullopt;
}

} // namespace editor::native
