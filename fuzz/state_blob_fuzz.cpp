// The state blob a host hands back through the CLAP state extension, as any
// bytes at all: the load never faults and answers success for every stream
// it could read, leaves every parameter inside its range and the engine
// playable, and what is saved afterwards loads back into a new instance and
// saves as the very same bytes. A stream that fails part way changes nothing.
// Both hosts are tried: a DAW (state trailer with the host bypass) and the
// standalone application.

#include "clap_fuzz_host.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using fuzz::fail;

// A chord pressed in one block and released in the next.
void play_chord(fuzz::Plugin& plugin) {
    constexpr std::uint32_t FRAMES = 256;
    std::vector<float> left(FRAMES), right(FRAMES);
    float* channels[2] = {left.data(), right.data()};
    clap_audio_buffer_t audio{channels, nullptr, 2, 0, 0};
    for (std::uint16_t type : {CLAP_EVENT_NOTE_ON, CLAP_EVENT_NOTE_OFF}) {
        fuzz::Block block;
        for (std::int16_t key : {48, 60, 64, 67, 71}) {
            fuzz::Block::Event e{};
            e.note = {{sizeof(clap_event_note_t), 10, CLAP_CORE_EVENT_SPACE_ID, type, 0},
                      -1,
                      0,
                      0,
                      key,
                      0.8};
            block.in.push_back(e);
        }
        clap_process_t process{};
        process.frames_count = FRAMES;
        process.audio_outputs = &audio;
        process.audio_outputs_count = 1;
        process.in_events = block.in_events();
        process.out_events = block.out_events();
        if (plugin.clap()->process(plugin.clap(), &process) != CLAP_PROCESS_CONTINUE)
            fail("processing did not continue");
        plugin.check_not_failed();
        block.check_output(plugin, FRAMES);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_private_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> blob(data, data + size);

    for (bool standalone : {false, true}) {
        fuzz::Host host(standalone);
        fuzz::Plugin plugin(host);
        plugin.activate(48000.0, 256);
        // Hosts read in pieces of their own choosing.
        const std::size_t piece = standalone ? 4096 : size % 61 + 1;
        if (!plugin.load(blob, piece)) fail("a readable stream was refused");
        plugin.check_values();
        play_chord(plugin);

        const std::vector<std::uint8_t> saved = plugin.save();
        fuzz::Plugin other(host);
        if (!other.load(saved, 4096)) fail("a saved state was refused");
        if (other.save() != saved) fail("a saved state does not load back as itself");
    }

    fuzz::Host host(false);
    fuzz::Plugin plugin(host);
    const std::vector<std::uint8_t> before = plugin.save();
    if (plugin.load(blob, 4096, size / 2)) fail("a stream that failed was taken as read");
    if (plugin.save() != before) fail("a failed load changed the state");
    return 0;
}
