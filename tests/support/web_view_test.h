#pragma once
// What the tests of real GTK windows and web views share: running the GLib
// loop until something happens, and reading a script's value from a web view.
// Header-only; included only by test programs that link GTK and WebKitGTK.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace web_view_test {

// Runs the GLib loop until `done` or `ms` passed; whether `done` came true.
inline bool iterate_until(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// A script's value as text, filled in when `done` comes true.
struct Evaluation {
    bool done = false;
    std::optional<std::string> text;
};

// Starts evaluating `script` in the view's main frame; `result` must outlive
// the evaluation (wait for `result.done`).
inline void start_evaluation(WebKitWebView* view, const std::string& script, Evaluation& result) {
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* answer, gpointer data) {
            auto* e = static_cast<Evaluation*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), answer, &error);
            if (value != nullptr) {
                char* s = jsc_value_to_string(value);
                e->text = s;
                g_free(s);
                g_object_unref(value);
            }
            if (error != nullptr) g_error_free(error);
            e->done = true;
        },
        &result);
}

} // namespace web_view_test
