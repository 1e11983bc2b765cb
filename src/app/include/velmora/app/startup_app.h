// The application the window shell drives: the application state (`App`) with one worker per account.
// Requests of later launches (show, quit, a chat to open) become the state's actions; the workers begin
// once the first window has drawn its first frame; closing the window ends the program through the
// state's exit path. For tests, the active account's link state can be followed on standard output.
#pragma once

#include <memory>

#include "tandrel/shell/run.h"
#include "tandrel/shell/waker.h"
#include "velmora/app/single_instance.h"
#include "velmora/app/state/app.h"

namespace velmora::app {

struct ProgramOptions {
  // Each change of the active account's link state as a line "link state: <name>", and each new pairing
  // text as "link qr: <text>" (what the link screen shows to be scanned). Set by VELMORA_PRINT_LINK_STATE=1.
  bool print_link_state = false;
};

[[nodiscard]] std::unique_ptr<tandrel::shell::AppHooks> make_program_app(
    std::unique_ptr<App> app, std::shared_ptr<single_instance::InstanceRequestQueue> queue, tandrel::shell::Waker waker,
    ProgramOptions options);

}  // namespace velmora::app
