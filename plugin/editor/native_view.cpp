#include "native.h"

#include "editor.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace editor::native {

namespace {

// The length of an array member of the reply; 0 when it is missing or not
// an array.
std::size_t array_length(const json& reply, const char* member) {
    if (!reply.is_object()) return 0;
    auto it = reply.find(member);
    return it != reply.end() && it->is_array() ? it->size() : 0;
}

// The check mode of the standalone application reads this line on standard
// output to see that the page reached the application's settings.
void print_settings_check(const std::string& request, const json& reply) {
    std::string line = "settings panel asked " + request + ": " +
                       std::to_string(array_length(reply, "outputs")) + " audio outputs, " +
                       std::to_string(array_length(reply, "midiInputs")) + " MIDI inputs, " +
                       std::to_string(array_length(reply, "midiOutputs")) + " MIDI outputs\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The view settings the four setters store: one field each, read from the
// first argument as the field's type. All four are saved with the project's
// state too, where the host sees no parameter change: it is told that the
// project changed when one did.
template <typename Store> NativeAnswer store_ui_field(Inner& inner, const json& args, Store store) {
    if (!args.is_array() || args.empty()) return false;
    bool changed = false;
    {
        auto engine = inner.shared->lock();
        const UiSettings before = engine->ui;
        store(engine->ui, args);
        changed = !(engine->ui == before);
    }
    inner.save_ui_state();
    if (changed) inner.host.mark_dirty();
    return true;
}

} // namespace

NativeAnswer audio_midi_settings(Inner& inner, const json& args, Promise&) {
    const json request = args.is_array() && !args.empty() ? args[0] : json(nullptr);
    const std::string text = json_text(request);
    // The application may call back into the plug-in: never under the lock.
    std::optional<std::string> reply = inner.host.audio_midi_settings(text);
    if (!reply) return nullptr;
    json parsed = json::parse(*reply, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
    if (std::getenv("TWK_STANDALONE_CHECK") != nullptr) print_settings_check(text, parsed);
    return parsed;
}

NativeAnswer show_audio_midi_settings(Inner& inner, const json&, Promise&) {
    const auto* standalone =
        static_cast<const clap_host_standalone_t*>(inner.host.extension(TONWICK_EXT_STANDALONE));
    if (standalone == nullptr || standalone->show_settings == nullptr) return false;
    standalone->show_settings(inner.host.host);
    return true;
}

NativeAnswer panic(Inner& inner, const json&, Promise&) {
    inner.start_panic();
    return true;
}

NativeAnswer set_window_size(Inner& inner, const json& args, Promise&) {
    if (!args.is_array() || args.empty()) return false;
    inner.apply_window_size_percent(arg_int(args, 0));
    return true;
}

NativeAnswer get_ui_state(Inner& inner, const json&, Promise&) {
    // Whether the host is the standalone application was asked at creation,
    // before the lock: the host is never called under it.
    UiSettings ui;
    {
        auto engine = inner.shared->lock();
        ui = engine->ui;
    }
    return inner.ui_state_value(ui);
}

NativeAnswer save_theme(Inner& inner, const json& args, Promise&) {
    return store_ui_field(inner, args,
                          [](UiSettings& ui, const json& a) { ui.ThemeIsLight = arg_bool(a[0]); });
}

NativeAnswer save_scroll_input(Inner& inner, const json& args, Promise&) {
    return store_ui_field(
        inner, args, [](UiSettings& ui, const json& a) { ui.LowestVisibleKey = arg_int(a, 0); });
}

NativeAnswer save_scroll_output(Inner& inner, const json& args, Promise&) {
    return store_ui_field(inner, args, [](UiSettings& ui, const json& a) {
        ui.LowestVisibleKeyOutput = arg_int(a, 0);
    });
}

NativeAnswer save_keyboard_visible(Inner& inner, const json& args, Promise&) {
    NativeAnswer answer = store_ui_field(
        inner, args, [](UiSettings& ui, const json& a) { ui.KeyboardVisible = arg_bool(a[0]); });
    if (answer != json(true)) return answer;
    // The editor's height follows the keyboards at the same size percent.
    std::int32_t percent = 100;
    {
        auto engine = inner.shared->lock();
        percent = engine->ui.WindowSizePercent;
    }
    inner.apply_window_size_percent(percent);
    return answer;
}

NativeAnswer get_update_info(Inner& inner, const json&, Promise&) {
    return update_info_value(*inner.update);
}

NativeAnswer check_for_updates_manual(Inner& inner, const json&, Promise& promise) {
    // Answered by the state push once the check has its answer.
    request_manual_check(inner.update, inner.update_services, promise.release());
    return std::nullopt;
}

NativeAnswer skip_update(Inner& inner, const json&, Promise&) {
    return editor::skip_update(*inner.update);
}

NativeAnswer download_update(Inner& inner, const json&, Promise&) {
    return editor::download_update(*inner.update, inner.open_url);
}

NativeAnswer open_link(Inner& inner, const json& args, Promise&) {
    std::optional<std::string> address = arg_string(args, 0);
    if (!address) return false;
    // The page learns whether the browser was started, not just asked.
    return open_address(inner.open_url, *address);
}

} // namespace editor::native
