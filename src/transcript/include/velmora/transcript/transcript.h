// The window's copy transcript: what the selectable texts of a frame showed (with emoji placeholders)
// and what stands behind them, so a copied selection can get its emoji back. The window owns the state and
// leaves a handle on it in the context's temporary memory; the screens append to it while they draw.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/context/context.h"

namespace velmora::transcript {

struct TranscriptEntry {
  std::string prefix;
  // As displayed: U+2B1B where an emoji was shown.
  std::string text;
  // What the placeholders of `text` stand for, in order.
  std::vector<std::string> fills;
  std::string suffix;
  std::optional<std::string> media;
  std::optional<std::string> reply;
  bool operator==(const TranscriptEntry&) const = default;
};

struct TranscriptState {
  std::mutex mu;
  std::vector<TranscriptEntry> entries;
};

// Leaves the handle in the context's temporary memory (the window does this when it installs its plugin).
void publish_state(platform::gui::Context& ctx, std::shared_ptr<TranscriptState> state);
// The handle, or none when the window keeps no transcript.
std::shared_ptr<TranscriptState> published_state(platform::gui::Context& ctx);
// Appends an entry when there is a transcript; returns whether there was one.
bool append(platform::gui::Context& ctx, TranscriptEntry entry);

}  // namespace velmora::transcript
