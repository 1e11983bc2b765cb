// The process's logger behind the platform::log facade: one level filter, one line per record to the
// standard error stream and to the run's log file (the previous run's log kept beside it), a start-up
// banner, and a panic hook that appends a one-line crash record to a panic log.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "tandrel/log/filter.h"

namespace tandrel::log {

// When set and valid UTF-8, replaces Config::filters entirely.
inline constexpr const char* kFilterVariable = "VELMORA_LOG";

// A replacement text for a record's message, or none to keep it.
using Rewrite = std::function<std::optional<std::string>(const platform::log::Record&, std::string_view message)>;
// Turns a panic payload into the text of a crash record.
using DescribePanic = std::function<std::string(std::string_view payload)>;

struct Config {
  [[nodiscard]] static Config create(std::string app_name, std::string app_version);

  std::string filters = "warn";
  std::optional<std::filesystem::path> log_file;
  std::optional<std::filesystem::path> panic_log;  // the panic hook is installed only when set
  std::string app_name;
  std::string app_version;
  DescribePanic describe_panic;  // empty: crash records leave the payload out
  Rewrite rewrite;
};

enum class InstallError { AlreadyInstalled };
[[nodiscard]] std::string_view message(InstallError e);

// Once, early in start-up. A second call fails and leaves the first logger in place (its log file and
// panic hook steps have run all the same).
[[nodiscard]] std::expected<void, InstallError> install(Config config);

// The logger install() registers, built but not registered: reads the filter (environment first), moves
// the last run's log aside and opens the new one.
struct Prepared {
  std::unique_ptr<platform::log::Logger> logger;
  platform::log::Level max_level = platform::log::Level::Error;
  std::optional<std::string> file_error;  // why the log file is not kept
};
[[nodiscard]] Prepared prepare(const Config& config);

// "velmora.log" -> "velmora.previous.log", "notes" -> "notes.previous", ".hidden" -> ".hidden.previous".
[[nodiscard]] std::filesystem::path previous_path(const std::filesystem::path& log_file);

// The text with every run of Unicode white space turned into one space and none at either end.
[[nodiscard]] std::string one_line(std::string_view text);

// Appends the record's line: "[2024-05-01T10:20:30Z WARN target] message\n".
void format_record(const platform::log::Record& record, const Rewrite& rewrite, std::string& out);

}  // namespace tandrel::log
