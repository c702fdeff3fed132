#include "native.h"

#include "editor.h"

namespace editor::native {

namespace {

// The id of argument 0 when it names a parameter or lock that can be learned.
std::optional<std::string> learn_id(const json& args) {
    std::optional<std::string> id = arg_string(args, 0);
    if (!id || !params::learn_target(*id)) return std::nullopt;
    return id;
}

} // namespace

NativeAnswer get_midi_learn_assignment(Inner& inner, const json& args, Promise&) {
    std::optional<std::string> id = learn_id(args);
    if (!id) return -1;
    auto engine = inner.shared->lock();
    return engine->processor.cc_for_param(*id);
}

NativeAnswer start_midi_learn(Inner& inner, const json& args, Promise&) {
    std::optional<std::string> id = learn_id(args);
    if (!id) return false;
    inner.learn_target = std::move(*id);
    // Only a controller that arrives from now on answers this learn.
    auto engine = inner.shared->lock();
    engine->processor.learn_mailbox = -1;
    return true;
}

NativeAnswer unlearn_midi(Inner& inner, const json& args, Promise&) {
    std::optional<std::string> id = learn_id(args);
    if (!id) return false;
    {
        auto engine = inner.shared->lock();
        Processor& processor = engine->processor;
        const std::int32_t cc = processor.cc_for_param(*id);
        if (cc < 0) return false;
        processor.unlink_midi_cc(cc);
    }
    // The links live only in the saved state: the host learns of the change
    // this way.
    inner.host.mark_dirty();
    if (inner.learn_target == *id) inner.learn_target.clear();
    return true;
}

} // namespace editor::native
