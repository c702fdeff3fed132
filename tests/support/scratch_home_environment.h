#pragma once
// A test program that includes this runs with HOME pointed at a scratch
// folder (with Library/Logs, so the plug-in's logs land there too), so the
// plug-in's per-user files never touch the user's own.

#include "scratch_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace support {

class ScratchHomeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { home_.emplace(harness::ScratchHome::Logs::present); }
    void TearDown() override { home_.reset(); }
    const std::filesystem::path& path() const { return home_->path(); }

  private:
    std::optional<harness::ScratchHome> home_;
};

inline ScratchHomeEnvironment* const SCRATCH_HOME = static_cast<ScratchHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new ScratchHomeEnvironment));

// The scratch home folder, while the tests run.
inline const std::filesystem::path& scratch_home() {
    return SCRATCH_HOME->path();
}

} // namespace support
