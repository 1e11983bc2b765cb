#include "platform/log/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/log/testing.h"

namespace platform::log {
namespace {
std::atomic<Logger*> g_logger{nullptr};
std::atomic<PanicHook*> g_panic_hook{nullptr};
thread_local bool t_panicking = false;

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "OFF";
}

bool set_logger(Logger* logger) noexcept {
  Logger* expected = nullptr;
  return g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

Logger* logger() noexcept { return g_logger.load(std::memory_order_acquire); }

void set_panic_hook(PanicHook* hook) noexcept { g_panic_hook.store(hook, std::memory_order_release); }

void panic(std::string_view payload, std::source_location where) {
  panic(PanicInfo{payload, where.file_name(), static_cast<std::uint32_t>(where.line()),
                  static_cast<std::uint32_t>(where.column())});
}

void panic(const PanicInfo& info) {
  if (!std::exchange(t_panicking, true)) {
    if (PanicHook* hook = g_panic_hook.load(std::memory_order_acquire)) {
      hook->on_panic(info);
    } else {
      fmt::memory_buffer line;
      fmt::format_to(std::back_inserter(line), "panic at {}:{}:{}: {}\n", info.file, info.line, info.column,
                     info.payload.value_or("(non-text payload)"));
      write_stderr(std::string_view(line.data(), line.size()));
    }
  }
  std::abort();
}

void set_max_level(Level level) noexcept { detail::g_max_level.store(level, std::memory_order_relaxed); }

namespace detail {

void dispatch(Level level, std::string_view target, std::string_view message, const std::source_location& where) {
  Logger* sink = logger();
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write(Record{level, target, message, where.file_name(), static_cast<std::uint32_t>(where.line())});
}

void vdispatch(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
               const std::source_location& where) {
  Logger* sink = logger();
  // The filter is asked before the message is rendered.
  if (sink == nullptr || !sink->enabled(level, target)) return;
  fmt::memory_buffer text;
  fmt::vformat_to(std::back_inserter(text), format, args);
  sink->write(Record{level, target, std::string_view(text.data(), text.size()), where.file_name(),
                     static_cast<std::uint32_t>(where.line())});
}

}  // namespace detail

namespace testing {

CapturedRecord::CapturedRecord(const Record& r)
    : level(r.level), target(r.target), message(r.message), file(r.file), line(r.line) {}

bool CapturingLogger::enabled(Level level, std::string_view) const { return level_admitted(level); }

void CapturingLogger::write(const Record& record) {
  const std::lock_guard lock(mutex_);
  records_.emplace_back(record);
}

std::vector<CapturedRecord> CapturingLogger::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(records_, {});
}

ScopedLogger::ScopedLogger(Logger* logger, Level max)
    : previous_(g_logger.exchange(logger, std::memory_order_acq_rel)), previous_level_(max_level()) {
  set_max_level(max);
}

ScopedLogger::~ScopedLogger() {
  g_logger.store(previous_, std::memory_order_release);
  set_max_level(previous_level_);
}

}  // namespace testing
}  // namespace platform::log
