/*
 * Passes the page's key presses and releases to one of two keyboards kept in the engine. Both
 * handlers check and decode their arguments first, then hold the engine lock for the one call.
 */
#include "native.h"

#include "editor.h"

namespace editor::native {

namespace {

// The page's keyboards play on channel 1.
constexpr std::int32_t PAGE_CHANNEL = 1;

// 0 for the input keyboard (a first argument that reads true), else 1.
std::size_t keyboard_of(const json& args) {
    // Callers check the array's size first; indexing a constant array past its end is undefined.
    return arg_bool(args[0]) ? 0 : 1;
}

} // namespace

NativeAnswer note_on(Inner& inner, const json& args, Promise&) {
    if (!args.is_array() || args.size() < 3) return false;
    const std::size_t keyboard = keyboard_of(args);
    const std::int32_t note = arg_int(args, 1);
    // A velocity that is no number counts as 0 and the call still goes through.
    const float velocity = args[2].is_number() ? saturate_float(args[2].get<double>()) : 0.0f;
    auto engine = inner.shared->lock();
    engine->keyboards[keyboard].note_on(inner.shared->created, PAGE_CHANNEL, note, velocity);
    return true;
}

NativeAnswer note_off(Inner& inner, const json& args, Promise&) {
    // A release carries no velocity, so two arguments are enough.
    if (!args.is_array() || args.size() < 2) return false;
    const std::size_t keyboard = keyboard_of(args);
    const std::int32_t note = arg_int(args, 1);
    auto engine = inner.shared->lock();
    engine->keyboards[keyboard].note_off(inner.shared->created, PAGE_CHANNEL, note);
    return true;
}

} // namespace editor::native
