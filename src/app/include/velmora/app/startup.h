// The program's start: from the raw arguments to the window shell's loop, in the order every later step
// relies on: the command line, the data folders, a subcommand or request handed to a running copy, the
// single-instance lock, the move of former folders, the private data folders, the logger, the account
// files, the settings and the account roster, then the window. Failures before the window are reported in
// one message box (standard error without a display) and end the process with 1.
#pragma once

#include <span>
#include <string>

namespace velmora::app {

// The process entry: its exit code.
[[nodiscard]] int run_program(std::span<const std::string> args);

}  // namespace velmora::app
