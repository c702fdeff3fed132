#pragma once
// Small builders and readers shared by the voicing tests.

#include "arrange.h"

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <vector>

// A held key whose key number is its pitch.
inline KeyRecord held(std::int32_t pitch, std::int32_t velocity = 100, std::int32_t place = -1) {
    return KeyRecord{pitch, pitch, velocity, place};
}

inline std::bitset<128> keyset(std::initializer_list<int> keys) {
    std::bitset<128> b;
    for (int k : keys)
        b.set(static_cast<std::size_t>(k));
    return b;
}

inline std::vector<int> keys_in(const std::bitset<128>& b) {
    std::vector<int> out;
    for (int k = 0; k < 128; ++k)
        if (b.test(static_cast<std::size_t>(k))) out.push_back(k);
    return out;
}

inline std::vector<std::int32_t> pitches_of(const Voicing& v) {
    std::vector<std::int32_t> out;
    for (const Voice& voice : v)
        out.push_back(voice.pitch);
    return out;
}

// A voicing whose every voice is produced by the key of its own pitch.
inline Voicing voicing_of(std::initializer_list<std::int32_t> pitches, bool truncated = false) {
    Voicing v;
    for (std::int32_t p : pitches) {
        v.voices[v.count] = Voice{keyset({p}), p, p, 100};
        ++v.count;
    }
    v.truncated = truncated;
    return v;
}

inline const Voice* voice_at(const Voicing& v, std::int32_t pitch) {
    for (const Voice& voice : v)
        if (voice.pitch == pitch) return &voice;
    return nullptr;
}

// Settings with the given range, split and ceilings; everything else default.
inline VoicingSettings settings_for(std::int32_t style, std::int32_t lownote, std::int32_t highnote,
                                    std::int32_t regsplit, std::int32_t maxlow,
                                    std::int32_t maxhigh, bool expand = true) {
    VoicingSettings s;
    s.style = style;
    s.lownote = lownote;
    s.highnote = highnote;
    s.regsplit = regsplit;
    s.maxlow = maxlow;
    s.maxhigh = maxhigh;
    s.expand = expand;
    return s;
}
