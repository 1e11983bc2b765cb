// Test helper: a GoogleTest suite whose tests share one private Xvfb (X connections inside Mesa outlive a
// single window, so one server per process). Tests check xvfb_ before drawing.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/gui/testing/xvfb.h"

namespace platform::gui::testing {

template <typename Base = ::testing::Test>
class DisplaySuite : public Base {
 protected:
  static void SetUpTestSuite() {
    auto x = XvfbServer::start();
    if (x) {
      xvfb_ = std::move(*x);
    } else {
      start_error_ = x.error();
    }
  }
  static void TearDownTestSuite() {
    SDL_Quit();  // also shuts SDL's D-Bus connection, so its buffers are not reported as leaks
    xvfb_.reset();
  }
  static inline std::unique_ptr<XvfbServer> xvfb_;
  static inline std::string start_error_;
};

}  // namespace platform::gui::testing
