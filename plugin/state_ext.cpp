// Saving the instance into the host's project and restoring it: the state
// document with its NUL, followed in a DAW by a private-data trailer in the
// JUCE value-tree layout that carries the host bypass.

#include "plugin.h"

#include "documents.h"
#include "guard.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char MARKER[] = "JUCEPrivateData"; // 15 characters
constexpr std::size_t MARKER_SIZE = sizeof MARKER - 1;
constexpr char BYPASS_NAME[] = "Bypass";
constexpr std::size_t CHUNK = 4096;

void put_u64(std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | at[i];
    return v;
}

bool state_save(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
    return fault::guarded("state_save", false, [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr) return false;
        bool in_daw = !instance->host.is_standalone();
        // Plain values under the lock; the text is built after it.
        auto engine = instance->shared->lock();
        const state::StateValues values = state::state_values(engine->processor, engine->ui);
        const bool host_bypass = engine->host_bypass;
        engine.lock.unlock();
        std::vector<std::uint8_t> blob = state::get_state_information(values);
        if (in_daw) {
            auto trailer = bypass_trailer(host_bypass);
            blob.insert(blob.end(), trailer.begin(), trailer.end());
        }
        if (stream == nullptr || stream->write == nullptr) return false;
        std::size_t done = 0;
        while (done < blob.size()) {
            std::int64_t n = stream->write(stream, blob.data() + done, blob.size() - done);
            if (n <= 0) return false;
            // A host that claims more than it was given has written it all.
            done += std::min<std::uint64_t>(static_cast<std::uint64_t>(n), blob.size() - done);
        }
        return true;
    });
}

bool state_load(const clap_plugin_t* plugin, const clap_istream_t* stream) {
    return fault::guarded("state_load", false, [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr || stream == nullptr || stream->read == nullptr) return false;

        // The whole stream first, without the lock. A read error, a read that
        // claims more than was asked for, or a blob beyond any real state is
        // a failed load that changes nothing.
        std::vector<std::uint8_t> blob;
        std::uint8_t chunk[CHUNK];
        for (;;) {
            std::int64_t n = stream->read(stream, chunk, CHUNK);
            if (n == 0) break;
            if (n < 0 || static_cast<std::uint64_t>(n) > CHUNK) return false;
            if (blob.size() + static_cast<std::size_t>(n) > MAX_STATE_SIZE) return false;
            blob.insert(blob.end(), chunk, chunk + n);
        }

        // Parsed and checked before the lock, so the audio thread never waits
        // for a document; a blob that is no state of ours is a failed load
        // that changes nothing. The links the document replaces leave with
        // it, after the lock.
        std::optional<state::StateDocument> document =
            state::read_state_information(blob.data(), blob.size());
        if (!document) return false;
        std::optional<bool> bypass;
        if (!instance->host.is_standalone()) bypass = trailer_bypass(blob);
        instance->shared->lock()->apply_state(*document, bypass);
        // The host reads the values again once this call has returned: a host
        // that restores a project compares what it reads during the restore
        // with the values of the instance it made for it, and would take
        // every loaded value for a change of the user's.
        instance->rescan_due = true;
        instance->host.request_callback();
        return true;
    });
}

} // namespace

void Engine::apply_state(state::StateDocument& document, std::optional<bool> bypass) {
    state::apply_state_document(processor, ui, document);
    if (bypass) host_bypass = *bypass;
    mark_reported();
}

std::array<std::uint8_t, TRAILER_SIZE> bypass_trailer(bool host_bypass) {
    std::array<std::uint8_t, TRAILER_SIZE> t{};
    put_u64(&t[0], 0);
    std::memcpy(&t[8], MARKER, MARKER_SIZE);
    t[23] = 0x00;
    t[24] = 0x01; // one property
    t[25] = 0x01;
    std::memcpy(&t[26], BYPASS_NAME, 6);
    t[32] = 0x00;
    t[33] = 0x01; // value size 1
    t[34] = 0x01;
    t[35] = host_bypass ? 0x02 : 0x03; // true / false
    t[36] = 0x00;                      // no child trees
    put_u64(&t[37], 29);
    std::memcpy(&t[45], MARKER, MARKER_SIZE);
    return t;
}

bool trailer_bypass(std::span<const std::uint8_t> blob) {
    const std::size_t length = blob.size();
    if (length < 23) return false;
    if (std::memcmp(blob.data() + length - MARKER_SIZE, MARKER, MARKER_SIZE) != 0) return false;
    const std::size_t size_at = length - 23;
    std::uint64_t size = get_u64(blob.data() + size_at);
    if (size > size_at || size < 7) return false;
    const std::uint8_t* block = blob.data() + size_at - size;
    for (std::uint64_t p = 0; p + 7 <= size; ++p) {
        if (std::memcmp(block + p, BYPASS_NAME, 6) != 0) continue;
        return p + 10 <= size && block[p + 7] == 0x01 && block[p + 8] == 0x01 &&
               block[p + 9] == 0x02;
    }
    return false;
}

const clap_plugin_state_t STATE = {state_save, state_load};
