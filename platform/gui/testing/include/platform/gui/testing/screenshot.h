// Test helper: compares a screenshot with a committed reference PNG, tolerating tiny rasteriser
// differences (a per-channel threshold on all but a small share of pixels). The shot, the reference and a
// diff (off pixels in red) are written to the artifact folder; with VELMORA_UPDATE_REFERENCE set the shot
// replaces the reference first.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/gui/core/texture.h"

namespace platform::gui::testing {

struct ScreenshotTolerance {
  int channel_threshold = 8;        // a pixel is off when a channel differs by more
  double max_off_fraction = 0.002;  // share of pixels that may be off
};

struct ScreenshotComparison {
  bool matches = false;
  size_t off_pixels = 0;
  int worst = 0;
  std::string message;  // why it failed, for the test's output
};

ScreenshotComparison compare_with_reference(const ColorImage& shot, const std::filesystem::path& reference,
                                            const std::filesystem::path& artifacts, const std::string& name,
                                            bool allow_update = true, ScreenshotTolerance tolerance = {});

}  // namespace platform::gui::testing
