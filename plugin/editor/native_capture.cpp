#include "native.h"

#include "editor.h"
#include "log.h"
#include "platform.h"

namespace editor::native {

// Under the engine lock the capture only hands out the file of a take it
// drops; the file is deleted once the lock is released.

NativeAnswer start_midi_capture(Inner& inner, const json&, Promise&) {
    std::optional<std::string> left_file;
    {
        auto engine = inner.shared->lock();
        left_file = engine->capture.start();
    }
    capture::remove_export(left_file);
    return true;
}

NativeAnswer stop_midi_capture(Inner& inner, const json&, Promise&) {
    std::optional<std::string> left_file;
    bool take_remains = false;
    {
        auto engine = inner.shared->lock();
        take_remains = engine->capture.stop(left_file);
    }
    capture::remove_export(left_file);
    return take_remains;
}

NativeAnswer reset_midi_capture(Inner& inner, const json&, Promise&) {
    std::optional<std::string> left_file;
    {
        auto engine = inner.shared->lock();
        left_file = engine->capture.reset();
    }
    capture::remove_export(left_file);
    return true;
}

NativeAnswer begin_midi_drag(Inner& inner, const json&, Promise& promise) {
    // Only the take's plain records are copied under the lock, into room
    // made before it; the file is built and written after it is released, so
    // the audio thread waits for a copy, never for the file.
    capture::TakeCopy take;
    for (;;) {
        capture::TakeSize size;
        {
            auto engine = inner.shared->lock();
            if (engine->capture.copy_take(take)) break;
            size = engine->capture.take_size();
        }
        take.make_room(size);
    }
    capture::ExportResult file =
        capture::export_take(take, platform::captured_midi_directory().string());
    if (file.ok() && file.written) {
        std::string handed = file.path;
        bool ours = false;
        {
            auto engine = inner.shared->lock();
            ours = engine->capture.remember_file(handed, take.take);
        }
        // A take cleared meanwhile has no file to offer: the file is gone.
        if (!ours) {
            capture::remove_export(file.path);
            file = {{}, std::string(capture::NO_MIDI_ERROR)};
        }
    }
    if (!file.ok()) {
        logs::drag_log(file.error);
        return false;
    }
    if (!inner.parent || !inner.web_view) {
        logs::drag_log("no drag: the editor has no view");
        return false;
    }
    // The view writes every outcome of the drag to the drag log; the page
    // hears whether a drag started once the view knows.
    auto answer = std::make_shared<Promise>(std::move(promise));
    inner.web_view->begin_file_drag(file.path,
                                    [answer](bool started) { answer->resolve(started); });
    return std::nullopt;
}

} // namespace editor::native
