#pragma once
// A stream without a device: a thread of ours calls the renderer once per
// buffer's worth of time, so that MIDI is still voiced when no audio device
// opens (or the one in use went away).
//
// Threads: made, started and dropped on the main thread; the renderer is
// called on the clock's own thread.

#include "devices.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace audio {

class InternalClock final : public Stream {
  public:
    InternalClock(Renderer& renderer, std::uint32_t rate, std::uint32_t frames);
    // Stops the clock; the renderer is not called once this returns.
    ~InternalClock() override;

    bool start(std::string& error) override;
    double rate() const override { return rate_; }
    std::optional<std::uint32_t> imposed_frames() const override { return std::nullopt; }
    std::optional<std::string> lost() const override { return std::nullopt; }
    std::chrono::microseconds cycle() const override;

  private:
    void run();

    Renderer& renderer_;
    std::uint32_t rate_, frames_;
    std::vector<float> samples_; // a stereo buffer, silence nobody hears
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace audio
