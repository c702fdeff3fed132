#pragma once
// The web view both programs show their page in: the editor program's
// editor page and the standalone's settings page are set up alike.

#include <webkit2/webkit2.h>

namespace webview {

// Runs `source` at the start of every top-frame document the view loads.
inline void add_document_script(WebKitUserContentManager* content, const char* source) {
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// Hands the page's messages to the "ipc" script handler to `on_message`.
inline void listen_to_page(WebKitUserContentManager* content, GCallback on_message, gpointer data) {
    g_signal_connect(content, "script-message-received::ipc", on_message, data);
    webkit_user_content_manager_register_script_message_handler(content, "ipc");
}

// A view of `context` with `content`, owned by the caller (its floating
// reference sunk). It draws in software, which works on every kind of
// display a host or desktop runs on, lets no script open windows and has no
// developer tools.
inline WebKitWebView* new_page_view(WebKitWebContext* context, WebKitUserContentManager* content) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_ref_sink(view);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    return view;
}

} // namespace webview
