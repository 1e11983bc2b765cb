// Test support: a logger that keeps every record it is given, a scope that installs a logger and a
// maximum level for one test and puts the previous ones back, and an argument that counts how often it was
// rendered (whether a record's message was formatted at all).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace platform::log::testing {

struct CapturedRecord {
  explicit CapturedRecord(const Record& r);
  Level level;
  std::string target;
  std::string message;
  std::string file;
  std::uint32_t line;
};

class CapturingLogger final : public Logger {
 public:
  [[nodiscard]] bool enabled(Level level, std::string_view target) const override;
  void write(const Record& record) override;
  [[nodiscard]] std::vector<CapturedRecord> take();

 private:
  std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

class ScopedLogger {
 public:
  ScopedLogger(Logger* logger, Level max);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  Logger* previous_;
  Level previous_level_;
};

struct Counted {
  static std::atomic<int>& renders() {
    static std::atomic<int> n{0};
    return n;
  }
};

}  // namespace platform::log::testing

template <>
struct fmt::formatter<platform::log::testing::Counted> : fmt::formatter<std::string_view> {
  auto format(const platform::log::testing::Counted&, fmt::format_context& ctx) const {
    ++platform::log::testing::Counted::renders();
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};
