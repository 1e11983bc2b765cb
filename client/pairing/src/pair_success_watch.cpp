#include "orvalis/pair/pair_success_watch.h"

#include <zadazi/runtime/event.h>
#include <zadazi/runtime/timeout.h>

#include "platform/log/log.h"

namespace orvalis::pair {
namespace {

constexpr std::string_view kTarget = "Client/PairCode";

bool fired(const std::shared_ptr<persistence::ShutdownSignal>& s) { return s && s->begun.load(); }

zadazi::runtime::Task<void> wait_signal(std::shared_ptr<persistence::ShutdownSignal> signal, bool& stopped) {
  zadazi::runtime::Event never;  // without a signal: waits until the race cancels it
  auto listener = signal ? signal->event.listen() : never.listen();
  if (!fired(signal)) co_await listener.wait();
  stopped = true;
}

zadazi::runtime::Task<void> wait_limit(zadazi::runtime::Runtime& runtime, zadazi::runtime::Duration limit) {
  co_await runtime.sleep(limit);
}

}  // namespace

zadazi::runtime::Task<void> watch_for_pair_success(PairSuccessWatch watch) {
  using zadazi::runtime_internal::race;
  bool stopped = false;
  co_await race(wait_signal(watch.shutdown, stopped),
                race(wait_signal(watch.connection, stopped), wait_limit(*watch.runtime, watch.limit)));
  if (stopped || fired(watch.shutdown) || fired(watch.connection)) co_return;
  auto host = watch.host.lock();
  if (!host) co_return;
  const bool written_off = co_await host->write_off_pair_code(watch.pairing_ref, watch.attempts);
  if (!written_off || fired(watch.shutdown) || fired(watch.connection)) co_return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(watch.limit).count();
  platform::log::warn(kTarget, "No pair-success within {}s of companion_finish; the code will not complete", seconds);
  host->publish_code_refresh(false);
}

}  // namespace orvalis::pair
