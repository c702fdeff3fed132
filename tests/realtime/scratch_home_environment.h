#pragma once
// Every test program of the processing call runs with HOME pointed at a
// scratch folder, so the plug-in's per-user files never touch the user's own.

#include "realtime_host.h"

#include <gtest/gtest.h>

#include <memory>

namespace realtime {

class HomeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { home_ = std::make_unique<ScratchHome>(); }
    void TearDown() override { home_.reset(); }

  private:
    std::unique_ptr<ScratchHome> home_;
};

inline const auto* const HOME_ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

} // namespace realtime
