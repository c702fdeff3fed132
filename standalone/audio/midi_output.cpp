#include "midi_output.h"

namespace audio {

std::size_t message_length(std::uint8_t status) {
    if (status >= 0x80 && status <= 0xBF) return 3;
    if (status >= 0xC0 && status <= 0xDF) return 2;
    if (status >= 0xE0 && status <= 0xEF) return 3;
    if (status == 0xF1 || status == 0xF3) return 2;
    if (status == 0xF2) return 3;
    return 1;
}

void SoundingNotes::track(const std::uint8_t* bytes, std::size_t length) {
    if (length < 3) return;
    const int ch = bytes[0] & 0x0F;
    const int key = bytes[1] & 0x7F;
    switch (bytes[0] & 0xF0) {
    case 0x90:
        notes_[ch][key] = bytes[2] != 0;
        break;
    case 0x80:
        notes_[ch][key] = false;
        break;
    case 0xB0:
        if (bytes[1] == 64) sustain_[ch] = bytes[2] >= 64;
        // All notes off and all sound off end the channel's notes at the
        // instrument (a held pedal still holds them there).
        if (bytes[1] == 120 || bytes[1] == 123) notes_[ch].reset();
        break;
    default:
        break;
    }
}

bool SoundingNotes::any() const {
    for (const auto& ch : notes_)
        if (ch.any()) return true;
    return sustain_.any();
}

} // namespace audio
