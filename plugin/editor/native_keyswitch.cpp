// The keyswitch-layout functions: the layout in force, and the named layouts
// and the default layout in the data folder.

#include "native.h"

#include "documents.h"
#include "editor.h"
#include "files.h"
#include "text.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace editor::native {

namespace {

struct Layout {
    std::array<std::int32_t, 12> styles{};
    std::int32_t count = 12;
    friend bool operator==(const Layout&, const Layout&) = default;
};

Layout layout_of(const Processor& processor) {
    return {processor.keyswitch_styles, processor.keyswitch_count};
}

Layout layout_in_force(Inner& inner) {
    auto engine = inner.shared->lock();
    return layout_of(engine->processor);
}

// Changes the layout in force; the layout lives only in the saved state, so
// the host is told that the project changed when it did.
template <typename Change> void change_layout(Inner& inner, Change change) {
    bool changed = false;
    {
        auto engine = inner.shared->lock();
        const Layout before = layout_of(engine->processor);
        change(engine->processor);
        changed = !(layout_of(engine->processor) == before);
    }
    if (changed) inner.host.mark_dirty();
}

// The document of the layout in force: copied under the lock, written after.
std::string layout_text(Inner& inner) {
    const Layout layout = layout_in_force(inner);
    return state::keyswitch_layout_xml(layout.styles, layout.count);
}

// Tells the page the layout and the saved layouts as they now stand, and
// answers the same object.
json keyswitch_changed(Inner& inner) {
    const Layout layout = layout_in_force(inner);
    json value = inner.keyswitch_value(layout.styles, layout.count);
    inner.emit("keyswitchLayoutChanged", value);
    return value;
}

} // namespace

NativeAnswer get_keyswitch_layout(Inner& inner, const json&, Promise&) {
    const Layout layout = layout_in_force(inner);
    return inner.keyswitch_value(layout.styles, layout.count);
}

NativeAnswer set_keyswitch_layout(Inner& inner, const json& args, Promise&) {
    if (!args.is_array() || args.size() < 2 || !args[1].is_array()) return false;
    const std::int32_t count = arg_int(args, 0);
    const std::vector<std::int32_t> styles = int_list(args[1], DEFAULT_KEYSWITCH_LAYOUT.size());
    change_layout(inner, [&](Processor& p) { p.set_keyswitches(styles, count); });
    return keyswitch_changed(inner);
}

NativeAnswer save_keyswitch_layout(Inner& inner, const json& args, Promise&) {
    const auto name = non_blank(arg_string(args, 0));
    if (!name) return false;
    const std::string text = layout_text(inner);
    files::create_folder(inner.files.keyswitch_layouts);
    const auto path = inner.files.keyswitch_layout_save_path(*name);
    const bool written = path && files::write_text_file(*path, text);
    keyswitch_changed(inner);
    if (!written) return false;
    // The layout's name as the list shows it: the data folder cleans the name
    // ("a<b" is written as "a_b"), and the page chooses the layout written.
    return text::valid_utf8(path->stem().string());
}

NativeAnswer load_keyswitch_layout(Inner& inner, const json& args, Promise&) {
    const auto name = arg_string(args, 0);
    if (!name) return false;
    bool loaded = false;
    if (const auto path = inner.files.keyswitch_layout_file(*name)) {
        const auto text = files::read_text_file(*path, files::MAX_PRESET_SIZE);
        // Read before the lock; under it the change is only copied in.
        const auto change = text ? state::read_keyswitch_layout_xml(*text) : std::nullopt;
        if (change) {
            change_layout(inner, [&](Processor& p) { state::apply_keyswitch_change(p, *change); });
            loaded = true;
        }
    }
    keyswitch_changed(inner);
    return loaded;
}

NativeAnswer delete_keyswitch_layout(Inner& inner, const json& args, Promise&) {
    const auto name = arg_string(args, 0);
    if (!name) return false;
    const bool removed = inner.files.delete_keyswitch_layout(*name);
    keyswitch_changed(inner);
    return removed;
}

NativeAnswer save_keyswitch_default(Inner& inner, const json&, Promise&) {
    return files::write_text_file(inner.files.keyswitch_default, layout_text(inner));
}

NativeAnswer reset_keyswitch_layout(Inner& inner, const json&, Promise&) {
    change_layout(inner, [](Processor& p) {
        p.set_keyswitches(DEFAULT_KEYSWITCH_LAYOUT,
                          static_cast<std::int32_t>(DEFAULT_KEYSWITCH_LAYOUT.size()));
    });
    return keyswitch_changed(inner);
}

} // namespace editor::native
