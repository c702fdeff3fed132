// The state blob a host hands back through the CLAP state extension, as any
// bytes at all: the load never faults, answers success exactly when the
// stream holds a state document (anything else is a damaged project that
// changes nothing), leaves every parameter inside its range and the engine
// playable, and what is saved afterwards loads back into a new instance and
// saves as the very same bytes. A stream that fails part way changes nothing.
// Both hosts are tried: a DAW (state trailer with the host bypass) and the
// standalone application.

#include "documents.h"
#include "fuzz_plugin.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using fuzz::fail;

// A chord pressed in one block and released in the next.
void play_chord(fuzz::Plugin& plugin) {
    constexpr std::uint32_t FRAMES = 256;
    host::Block audio(FRAMES);
    host::OutputEvents& out = fuzz::output_list();
    for (std::uint16_t type : {CLAP_EVENT_NOTE_ON, CLAP_EVENT_NOTE_OFF}) {
        host::InputEvents in;
        for (int key : {48, 60, 64, 67, 71})
            in.add(host::InputEvents::note(type, 10, 0, key, 0.8));
        out.clear();
        if (plugin.process(audio, FRAMES, in, out) != CLAP_PROCESS_CONTINUE)
            fail("processing did not continue");
        plugin.check_not_failed();
        fuzz::check_output(plugin, out, FRAMES);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> blob(data, data + size);

    for (bool standalone : {false, true}) {
        host::Host host(standalone);
        fuzz::Plugin plugin(host);
        plugin.activate_or_fail(48000.0, 256);
        // Hosts read in pieces of their own choosing.
        const std::size_t piece = standalone ? 4096 : size % 61 + 1;
        const std::vector<std::uint8_t> fresh = plugin.saved();
        const bool document = state::read_state_information(blob.data(), blob.size()).has_value();
        if (plugin.load(blob, piece) != document)
            fail(document ? "a state document was refused" : "a damaged state was taken");
        if (!document && plugin.saved() != fresh) fail("a damaged state changed the state");
        plugin.check_values();
        play_chord(plugin);

        const std::vector<std::uint8_t> saved = plugin.saved();
        fuzz::Plugin other(host);
        if (!other.load(saved, 4096)) fail("a saved state was refused");
        if (other.saved() != saved) fail("a saved state does not load back as itself");
    }

    host::Host host(false);
    fuzz::Plugin plugin(host);
    const std::vector<std::uint8_t> before = plugin.saved();
    if (plugin.load(blob, 4096, size / 2)) fail("a stream that failed was taken as read");
    if (plugin.saved() != before) fail("a failed load changed the state");
    return 0;
}
