#pragma once

#include <filesystem>
#include <string>

#include "platform/log/log.h"
#include "tandrel/log/logger.h"

namespace tandrel::log_internal {

struct PanicSettings {
  std::filesystem::path panic_log;
  std::string app_name;
  std::string app_version;
  log::DescribePanic describe_panic;
};

// "<time> <app> <version> on thread <label>, panic at <file>:<line>:<column><payload part>\n".
[[nodiscard]] std::string crash_record(const PanicSettings& settings, const platform::log::PanicInfo& info,
                                       std::chrono::system_clock::time_point now, const std::string& thread_label);

// Replaces the process's panic hook (and the handler of exceptions nobody caught) for good.
void install_panic_hook(PanicSettings settings);

}  // namespace tandrel::log_internal
