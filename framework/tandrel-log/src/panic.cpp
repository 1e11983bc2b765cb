#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <exception>

#include "format_internal.h"
#include "panic_internal.h"
#include "tandrel/file/atomic_write.h"
#include "tandrel/file/folders.h"
#include "tandrel/thread/thread.h"

namespace tandrel::log_internal {
namespace {

void write_text(int fd, std::string_view text) {
  static_cast<void>(file::write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

class PanicRecorder final : public platform::log::PanicHook {
 public:
  explicit PanicRecorder(PanicSettings settings) : settings_(std::move(settings)) {}

  void on_panic(const platform::log::PanicInfo& info) noexcept override {
    try {
      const std::string record =
          crash_record(settings_, info, std::chrono::system_clock::now(), thread::current_label());
      write_text(STDERR_FILENO, record);
      const auto parent = settings_.panic_log.parent_path();
      if (!parent.empty()) static_cast<void>(file::create_folders(parent));
      const file::Fd fd(::open(settings_.panic_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      if (fd) write_text(fd.get(), record);
    } catch (...) {
      // Out of memory while recording a crash: the process stops all the same.
    }
  }

 private:
  PanicSettings settings_;
};

[[noreturn]] void on_uncaught_exception() {
  std::string what;
  bool text = false;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
      text = true;
    } catch (...) {
    }
  }
  platform::log::panic(platform::log::PanicInfo{text ? std::optional<std::string_view>(what) : std::nullopt,
                                                "<uncaught exception>", 0, 0});
}

}  // namespace

std::string crash_record(const PanicSettings& settings, const platform::log::PanicInfo& info,
                         std::chrono::system_clock::time_point now, const std::string& thread_label) {
  std::string separator = " ";
  std::string payload = "(payload omitted)";
  if (settings.describe_panic) {
    separator.clear();
    payload = ": " + log::one_line(settings.describe_panic(info.payload.value_or("(non-text payload)")));
  }
  std::string out;
  append_utc_precise(now, out);
  fmt::format_to(std::back_inserter(out), " {} {} on thread {}, panic at {}:{}:{}{}{}\n", settings.app_name,
                 settings.app_version, thread_label, info.file, info.line, info.column, separator, payload);
  return out;
}

void install_panic_hook(PanicSettings settings) {
  // Never freed: a panic may come from any thread at any time, also while a later hook replaces this one.
  platform::log::set_panic_hook(new PanicRecorder(std::move(settings)));
  std::set_terminate(&on_uncaught_exception);
}

}  // namespace tandrel::log_internal
