// Records every log line of the test process so that tests can look for the warnings they expect.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace velmora::testing {

class LogCapture final : public platform::log::Logger {
 public:
  static LogCapture& get() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture;
      (void)platform::log::set_logger(c);
      platform::log::set_max_level(platform::log::Level::Debug);
      return c;
    }();
    return *capture;
  }
  bool enabled(platform::log::Level, std::string_view) const override { return true; }
  void write(const platform::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(r.target) + ": " + std::string(r.message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::testing
