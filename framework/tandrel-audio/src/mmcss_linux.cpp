// The real-time broker on Linux is rtkit on the system bus: it grants SCHED_RR to a thread of a process
// that has set a CPU-time limit for real-time threads, and keeps the kernel from letting one run away.
#include <platform/log/log.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "tandrel/audio/mmcss.h"

namespace tandrel::audio::mmcss {

namespace {

constexpr std::string_view kMmcssLog = "tandrel_audio::mmcss";
constexpr std::uint32_t kRealtimePriority = 5;
// Longest a real-time thread may run without blocking before the kernel stops it (rtkit requires a limit).
constexpr rlim_t kRealtimeLimitUs = 200'000;
constexpr std::uint64_t kBrokerTimeoutUs = 500'000;

std::atomic<unsigned> g_attempts{0};

// Gives the error text, or an empty text when the broker made the thread real-time.
std::string ask_broker() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) == 0 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kRealtimeLimitUs)) {
    limit.rlim_cur = limit.rlim_max = kRealtimeLimitUs;
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0)
      return std::string("cannot limit real-time CPU time: ") + std::strerror(errno);
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return std::string("no system bus: ") + std::strerror(-r);
  sd_bus_set_method_call_timeout(bus, kBrokerTimeoutUs);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const auto tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  r = sd_bus_call_method(bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                         "org.freedesktop.RealtimeKit1", "MakeThreadRealtime", &error, &reply, "tu", tid,
                         kRealtimePriority);
  std::string text;
  if (r < 0) text = error.message != nullptr ? error.message : std::strerror(-r);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return text;
}

struct Guard {
  bool joined = false;
  ~Guard() {
    if (!joined) return;
    // The broker has no call to give priority back; the thread drops it itself before it ends.
    const sched_param normal{};
    if (const int r = pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        r != 0 && platform::log::level_admitted(platform::log::Level::Debug)) {
      platform::log::debug(kMmcssLog, "audio output: the stream thread could not leave real-time scheduling: {}",
                           std::strerror(r));
    }
  }
};

thread_local std::optional<Guard> t_guard;

}  // namespace

void join() noexcept {
  if (t_guard) return;
  g_attempts.fetch_add(1, std::memory_order_relaxed);
  std::string failure;
  try {
    failure = ask_broker();
  } catch (...) {
    failure = "out of memory";
  }
  if (!failure.empty() && platform::log::level_admitted(platform::log::Level::Debug)) {
    platform::log::debug(kMmcssLog, "audio output: the stream thread could not join real-time scheduling: {}", failure);
  }
  t_guard.emplace().joined = failure.empty();
}

unsigned join_attempts() noexcept { return g_attempts.load(std::memory_order_relaxed); }

}  // namespace tandrel::audio::mmcss
