#include "native.h"

#include "editor.h"
#include "log.h"
#include "platform.h"

namespace editor::native {

NativeAnswer start_midi_capture(Inner& inner, const json&, Promise&) {
    auto engine = inner.shared->lock();
    engine->capture.start();
    return true;
}

NativeAnswer stop_midi_capture(Inner& inner, const json&, Promise&) {
    auto engine = inner.shared->lock();
    return engine->capture.stop();
}

NativeAnswer reset_midi_capture(Inner& inner, const json&, Promise&) {
    auto engine = inner.shared->lock();
    engine->capture.reset();
    return true;
}

NativeAnswer begin_midi_drag(Inner& inner, const json&, Promise&) {
    // The take's bytes are copied under the lock; the file is written after
    // it is released, so the audio thread never waits for the disk.
    capture::ExportJob job;
    {
        auto engine = inner.shared->lock();
        job = engine->capture.prepare_export();
    }
    capture::ExportResult file;
    if (job.answer) {
        file = std::move(*job.answer);
    } else {
        file = capture::write_midi_file(platform::captured_midi_directory().string(), job.bytes);
        if (file.ok()) {
            auto engine = inner.shared->lock();
            // A take cleared meanwhile has no file to offer: the file is gone.
            if (!engine->capture.remember_file(file.path, job.take))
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
    // The view writes every outcome of the drag to the drag log.
    return inner.web_view->begin_file_drag(file.path);
}

} // namespace editor::native
