#include "velmora/transcript/transcript.h"

namespace velmora::transcript {
namespace {

namespace gui = platform::gui;

const gui::Id& state_key() {
  static const gui::Id id = gui::Id::make(std::string_view("velmora::transcript::state"));
  return id;
}

}  // namespace

void publish_state(gui::Context& ctx, std::shared_ptr<TranscriptState> state) {
  ctx.insert_temp(state_key(), std::move(state));
}

std::shared_ptr<TranscriptState> published_state(gui::Context& ctx) {
  return ctx.get_temp<std::shared_ptr<TranscriptState>>(state_key()).value_or(nullptr);
}

bool append(gui::Context& ctx, TranscriptEntry entry) {
  auto state = published_state(ctx);
  if (!state) return false;
  std::lock_guard lock(state->mu);
  state->entries.push_back(std::move(entry));
  return true;
}

}  // namespace velmora::transcript
