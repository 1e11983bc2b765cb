// The process's logging facade: every module writes records (level, target, message, source position)
// through it, and one installed logger decides where they go. Records above the global maximum level are
// dropped at the call site before their message is formatted. Without an installed logger nothing is
// written. The target is the module path of the code that logs (e.g. `zadazi::store::signal_cache`).
// `panic` stops the process on a programmer error, after the registered panic hook has recorded it.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform::log {

// Ordered from quiet to verbose; a record passes a level when it is not more verbose.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; "OFF" for Off.
[[nodiscard]] std::string_view level_name(Level level) noexcept;

struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::string_view file;
  std::uint32_t line = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Whether a record of this level and target would be written; asked before the message is formatted.
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Registers the process logger once; false (and no change) when one is registered already. The logger
// must outlive every thread that logs.
[[nodiscard]] bool set_logger(Logger* logger) noexcept;
[[nodiscard]] Logger* logger() noexcept;

// What a panic hook is told: the payload (absent when it is not text) and where the panic was raised.
struct PanicInfo {
  std::optional<std::string_view> payload;
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

class PanicHook {
 public:
  virtual ~PanicHook() = default;
  // Runs on the panicking thread, possibly while other threads log; must not panic itself.
  virtual void on_panic(const PanicInfo& info) noexcept = 0;
};

// Replaces the process's panic hook (null restores the default, which writes one line to standard error).
// The hook must outlive every thread that may panic.
void set_panic_hook(PanicHook* hook) noexcept;

// Reports through the panic hook, then aborts. A panic inside the hook aborts at once.
[[noreturn]] void panic(std::string_view payload, std::source_location where = std::source_location::current());
// The same for a panic without a text payload or a known position (an exception nobody caught).
[[noreturn]] void panic(const PanicInfo& info);

namespace detail {
inline std::atomic<Level> g_max_level{Level::Off};
void dispatch(Level level, std::string_view target, std::string_view message, const std::source_location& where);
void vdispatch(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
               const std::source_location& where);
}  // namespace detail

// The most verbose level any record can have to be considered at all (Off until a logger sets it).
[[nodiscard]] inline Level max_level() noexcept { return detail::g_max_level.load(std::memory_order_relaxed); }
void set_max_level(Level level) noexcept;

[[nodiscard]] inline bool level_admitted(Level level) noexcept {
  return level != Level::Off && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(max_level());
}

// A format string that remembers where it was written.
template <typename... Args>
struct Format {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval Format(const S& s, std::source_location where = std::source_location::current())  // NOLINT
      : text(s), where(where) {}
  fmt::format_string<Args...> text;
  std::source_location where;
};

template <typename... Args>
void log(Level level, std::string_view target, std::type_identity_t<Format<Args...>> format, Args&&... args) {
  if (!level_admitted(level)) return;
  detail::vdispatch(level, target, format.text, fmt::make_format_args(args...), format.where);
}

template <typename... Args>
void error(std::string_view target, std::type_identity_t<Format<Args...>> format, Args&&... args) {
  log<Args...>(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, std::type_identity_t<Format<Args...>> format, Args&&... args) {
  log<Args...>(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, std::type_identity_t<Format<Args...>> format, Args&&... args) {
  log<Args...>(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, std::type_identity_t<Format<Args...>> format, Args&&... args) {
  log<Args...>(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, std::type_identity_t<Format<Args...>> format, Args&&... args) {
  log<Args...>(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace platform::log
