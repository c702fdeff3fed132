#pragma once
// The performance scenarios that the allocation test and the benchmarks
// share: sessions of host events, written in the engine's parameter rows and
// sent through the host kit as a host sends them.
//
// Every scenario is a prelude (parameter values sent as host events, run once)
// and a cycle of blocks that can be repeated for ever: each cycle leaves the
// plug-in where it found it, so the thousandth run costs what the first did.

#include "clap_host.h"
#include "params.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace realtime {

// The plug-in's parameter rows as a host reaches them: the CLAP id of each
// row, read from the params extension (whose first PARAM_COUNT entries are
// the rows in order), and each value as it crosses: choices and switches as
// plain values, the rest normalised.
class Rows {
  public:
    // Throws std::runtime_error when the plug-in lists fewer parameters.
    explicit Rows(const host::Plugin& plugin);

    clap_id id(std::size_t row) const { return ids_[row]; }
    // A parameter value event for `row` at its plain value.
    void set(host::InputEvents& in, std::uint32_t time, std::size_t row, float plain) const;

  private:
    std::array<clap_id, PARAM_COUNT> ids_{};
};

// Keys as a MIDI keyboard sends them: note on with a velocity, note off with
// none.
void key_down(host::InputEvents& in, std::uint32_t time, std::uint8_t channel, std::uint8_t key,
              std::uint8_t velocity = 100);
void key_up(host::InputEvents& in, std::uint32_t time, std::uint8_t channel, std::uint8_t key);

struct Scenario {
    std::string name;
    std::vector<host::InputEvents> prelude; // run once before the cycle
    std::vector<host::InputEvents> cycle;   // repeats for ever
};

// A ten-key chord for two hands, every key below the input split.
inline constexpr std::array<std::uint8_t, 10> TEN_KEYS{36, 43, 48, 52, 55, 60, 64, 67, 72, 76};

// Names of the scenarios the peer benchmark sets beside other plug-ins.
inline constexpr const char* TEN_KEY_STREAM = "ten-key chord, Stream";
inline constexpr const char* STRUM_LOCK_TOP = "strum 100 ms Random, Lock Top";
inline constexpr const char* BURST_DROP_2 = "all 16 channels busy, Stream, Drop 2";
inline constexpr const char* BURST_SPREAD = "all 16 channels busy, Stream, Spread";

// The scenarios of the real-time checks, for blocks of `frames` at `rate`.
std::vector<Scenario> scenarios(const Rows& rows, std::uint32_t frames, double rate);
// The one named `name` among them; throws std::runtime_error when there is
// none.
Scenario scenario(const Rows& rows, std::uint32_t frames, double rate, const std::string& name);

} // namespace realtime
