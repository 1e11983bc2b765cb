// A notification's round trip, from show until the Shown event is back on the caller's side, against a
// private bus and python3-dbusmock's notification daemon, next to one bare Notify call over sd-bus to the same
// server. Wall-clock times: the work runs on the notification thread and in the server.
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "../common/ratio_reporter.h"
#include "tandrel/notifications/notifier.h"
#include "velmora_test/dbus/bus.h"

namespace {

using namespace tandrel::notifications;

velmora_test::dbus::Bus* g_bus = nullptr;

void BM_ShowUntilShown(benchmark::State& state) {
  auto notifier = start(NotifierConfig{"velmora", "Velmora", std::nullopt, nullptr, {}, {}});
  if (!notifier) {
    state.SkipWithError("no notifier");
    return;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t shown = 0;
  Notification n;
  n.title = "Ada";
  n.body = "hello & <b>goodbye</b>";
  n.id = "chat";  // one key: each show replaces the last
  std::uint64_t sent = 0;
  for (auto _ : state) {
    auto h = notifier->show(n, [&](const NotificationEvent& e) {
      if (!std::holds_alternative<Shown>(e)) return;
      std::lock_guard lock(mutex);
      ++shown;
      cv.notify_all();
    });
    ++sent;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return shown == sent; });
  }
}

void BM_BareNotify(benchmark::State& state) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    state.SkipWithError("no bus");
    return;
  }
  for (auto _ : state) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i", "Velmora", 1u, "",
                       "Ada", "hello", 0, 0, -1);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  sd_bus_flush_close_unref(bus);
}

BENCHMARK(BM_ShowUntilShown)->UseRealTime();
BENCHMARK(BM_BareNotify)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  velmora_test::dbus::Bus bus;
  velmora_test::dbus::Mock server(bus, "notification_daemon", "org.freedesktop.Notifications", false);
  if (!bus.ready() || !server.ready()) return 1;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  g_bus = &bus;
  benchmark::Initialize(&argc, argv);
  bench_ratios::RatioReporter reporter({{"BM_ShowUntilShown", "BM_BareNotify"}}, true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
