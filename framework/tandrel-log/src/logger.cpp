#include "tandrel/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "format_internal.h"
#include "panic_internal.h"
#include "tandrel/file/atomic_write.h"
#include "tandrel/file/folders.h"
#include "platform/utf8/utf8.h"

namespace tandrel::log {
namespace {

using platform::log::Level;

constexpr std::string_view kOs = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

bool write_bytes(int fd, std::string_view bytes) {
  return file::write_all(fd, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).has_value();
}

// The record sink: every line goes to standard error (errors there are ignored) and, when one is open, to
// the log file, which has no buffer of its own: each record reaches the system as one write.
class Tee {
 public:
  explicit Tee(file::Fd file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}

  void write_all(std::string_view bytes) {
    write_bytes(STDERR_FILENO, bytes);
    if (!file_) return;
    if (auto written =
            file::write_all(file_.get(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        !written && !reported_) {
      // A full disk must not flood standard error: say it once, never into the failing file.
      reported_ = true;
      const std::string text = "the log file " + path_.string() + " cannot be written: " + written.error().message();
      std::string line;
      format_record({Level::Warn, "tandrel_log::logger", text, "", 0}, {}, line);
      write_bytes(STDERR_FILENO, line);
    }
  }

 private:
  file::Fd file_;
  std::filesystem::path path_;
  bool reported_ = false;
};

class ProcessLogger final : public platform::log::Logger {
 public:
  ProcessLogger(Filter filter, Tee sink, Rewrite rewrite)
      : filter_(std::move(filter)), sink_(std::move(sink)), rewrite_(std::move(rewrite)) {}

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

  void write(const platform::log::Record& record) override {
    thread_local std::string line;
    line.clear();
    format_record(record, rewrite_, line);
    const std::lock_guard lock(mutex_);
    sink_.write_all(line);
  }

 private:
  Filter filter_;
  std::mutex mutex_;
  Tee sink_;
  Rewrite rewrite_;
};

std::optional<std::string> filter_from_environment() {
  const char* value = std::getenv(kFilterVariable);
  if (value == nullptr || !platform::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

Config Config::create(std::string app_name, std::string app_version) {
  Config c;
  c.app_name = std::move(app_name);
  c.app_version = std::move(app_version);
  return c;
}

std::string_view message(InstallError e) {
  switch (e) {
    case InstallError::AlreadyInstalled:
      return "a process logger is already installed";
  }
  return "unknown logger error";
}

Prepared prepare(const Config& config) {
  const std::string text = filter_from_environment().value_or(config.filters);
  std::vector<std::string> malformed;
  Filter filter = Filter::parse(text, &malformed);
  for (const std::string& d : malformed) {
    write_bytes(STDERR_FILENO, "ignoring the malformed log filter directive \"" + d + "\"\n");
  }

  Prepared out;
  file::Fd fd;
  if (config.log_file) {
    const std::filesystem::path& path = *config.log_file;
    // Keep the last run's log; a missing one is no failure.
    ::rename(path.c_str(), previous_path(path).c_str());
    const std::filesystem::path parent = path.parent_path();
    auto made = parent.empty() ? std::expected<void, std::error_code>{} : file::create_folders(parent);
    if (made) {
      fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
      if (!fd) made = std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (!made) out.file_error = made.error().message();
  }
  out.max_level = filter.max_level();
  out.logger = std::make_unique<ProcessLogger>(std::move(filter), Tee(std::move(fd), config.log_file.value_or("")),
                                               config.rewrite);
  return out;
}

std::expected<void, InstallError> install(Config config) {
  Prepared prepared = prepare(config);
  if (config.panic_log) {
    log_internal::install_panic_hook({*config.panic_log, config.app_name, config.app_version, config.describe_panic});
  }
  if (!platform::log::set_logger(prepared.logger.get())) return std::unexpected(InstallError::AlreadyInstalled);
  // Registered for the rest of the process: threads may log until the very end.
  static_cast<void>(prepared.logger.release());
  platform::log::set_max_level(prepared.max_level);
  if (prepared.file_error) {
    platform::log::warn("tandrel_log::logger", "not keeping a log file at {}: {}", config.log_file->string(),
                        *prepared.file_error);
  }
  platform::log::info("tandrel_log::logger", "Starting {} {} on {} ({})", config.app_name, config.app_version, kOs,
                      kArch);
  return {};
}

}  // namespace tandrel::log
