// Plugins: code that hooks into every frame. Per frame the order is: input_hook (on the raw input, before
// any widget sees it), then per pass on_begin_pass ... UI ... on_end_pass, then output_hook on the final
// output before tessellation (it may add or rewrite shapes and queue texture uploads for this frame).
#pragma once

#include <string_view>

namespace platform::gui {

class Context;
struct FullOutput;
struct RawInput;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Unique per plugin kind: adding a second plugin of the same name is refused.
  virtual std::string_view debug_name() const = 0;
  virtual void setup(Context&) {}
  virtual void on_begin_pass(Context&) {}
  virtual void on_end_pass(Context&) {}
  virtual void input_hook(Context&, RawInput&) {}
  virtual void output_hook(Context&, FullOutput&) {}
};

}  // namespace platform::gui
