// The command line: two flags, the demo window size, one positional target and the two subcommands that
// talk to a running copy. Usage errors end the process with 2, help and version with 0, before any folder,
// lock or window work.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace velmora::app {

inline constexpr std::string_view kVersion = "0.21.3";

struct Cli {
  enum class Subcommand { ReloadThemes, Quit };
  bool verbose = false;
  bool start_hidden = false;
  std::optional<std::string> demo_size;
  std::optional<std::string> target;
  std::optional<Subcommand> subcommand;
  // Archive keys in 0600 files beside the archives instead of the Secret Service; only when asked for.
  bool basic_key_store = false;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// What the parser prints and the exit code, when the arguments end the process.
struct CliExit {
  int code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `args` includes the program name first.
[[nodiscard]] std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args);

}  // namespace velmora::app
