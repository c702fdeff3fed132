#pragma once
// The device choice of the standalone application: kept in its settings file
// and exchanged with the settings pages.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace audio {

struct DeviceConfig {
    std::string output;                   // "" = the system's default output device
    std::vector<std::string> midi_inputs; // enabled, in the user's order; absent ports kept
    std::string midi_output;              // "" = none
    double rate = 0;                      // Hz; 0 = the device's default rate
    std::uint32_t buffer = 0;             // frames; 0 = the device's default

    friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// The rates and buffer sizes offered for a device, in these orders.
inline constexpr std::array<std::uint32_t, 8> CANDIDATE_RATES = {22050, 32000, 44100,  48000,
                                                                 88200, 96000, 176400, 192000};
inline constexpr std::array<std::uint32_t, 13> CANDIDATE_BUFFERS = {
    16, 32, 48, 64, 96, 128, 192, 256, 384, 448, 512, 1024, 2048};

// A rate the devices can be asked for; anything else (not finite, out of this
// range) counts as 0, the device's own rate.
inline constexpr double MIN_RATE = 8000;
inline constexpr double MAX_RATE = 768000;
inline double sane_rate(double rate) {
    return rate >= MIN_RATE && rate <= MAX_RATE ? rate : 0.0; // NaN fails both
}

} // namespace audio
