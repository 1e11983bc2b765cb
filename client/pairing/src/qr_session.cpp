#include "orvalis/pair/qr_session.h"

#include <zadazi/pairing/platform.h>
#include <zadazi/pairing/qr_code.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/timeout.h>

#include <chrono>

#include "platform/log/log.h"

namespace orvalis::pair {
namespace {

constexpr std::string_view kTarget = "orvalis::pair";

enum class Wake : std::uint8_t { Stop, Timer, ReEmit };

bool fired(const std::shared_ptr<persistence::ShutdownSignal>& s) { return s && s->begun.load(); }

Task<void> wait_signal(std::shared_ptr<persistence::ShutdownSignal> signal, Wake& out) {
  // A session without this signal waits on an event nobody notifies; the race cancels it.
  zadazi::runtime::Event never;
  auto listener = signal ? signal->event.listen() : never.listen();
  if (!fired(signal)) co_await listener.wait();
  out = Wake::Stop;
}

Task<void> wait_stop(zadazi::runtime::Receiver<Signal>& stop, Wake& out) {
  (void)co_await stop.receive();  // a message or the channel's end: both stop
  out = Wake::Stop;
}

Task<void> wait_re_emit(zadazi::runtime::Receiver<Signal>& re_emit, Wake& out) {
  auto message = co_await re_emit.receive();
  out = message ? Wake::ReEmit : Wake::Stop;
}

Task<void> wait_timer(zadazi::runtime::Runtime& runtime, Duration d, Wake& out) {
  co_await runtime.sleep(d);
  out = Wake::Timer;
}

// Stop signals, the stop channel's end or message, in the session's fixed order.
bool stop_requested(QrSession& s) {
  if (fired(s.shutdown) || fired(s.connection)) return true;
  if (s.stop.ended()) return true;
  return s.stop.try_receive().has_value();
}

// The checks made before every announcement and before the expiry steps; the host when none holds.
std::shared_ptr<QrSessionHost> still_wanted(QrSession& s) {
  if (stop_requested(s)) return nullptr;
  auto host = s.client.lock();
  if (!host || host->logged_in()) return nullptr;
  return host;
}

std::string qr_text(const persistence::DeviceRecord& device, std::string_view ref) {
  const auto platform_type = device.props && device.props->platform_type
                                 ? static_cast<std::int32_t>(*device.props->platform_type)
                                 : std::int32_t{-1};
  return zadazi::pairing::make_qr_code_text(ref, device.row.noise_key.public_key, device.row.identity_key.public_key,
                                            device.row.adv_secret_key.array(),
                                            zadazi::pairing::companion_client_type_char(platform_type));
}

}  // namespace

bool pair_code_outstanding(const PairCodeView& view, TimePoint now) noexcept {
  switch (view.state) {
    case PairCodeView::State::Requested:
      return now <= view.deadline;
    case PairCodeView::State::Waiting:
      return now <= view.deadline || view.attempts != 0;
    case PairCodeView::State::None:
      break;
  }
  return false;
}

std::pair<QrSenders, QrSession> make_qr_session(std::vector<std::string> refs) {
  auto [stop_tx, stop_rx] = zadazi::runtime::make_channel<Signal>(1);
  auto [re_emit_tx, re_emit_rx] = zadazi::runtime::make_channel<Signal>(1);
  QrSession session;
  session.refs = std::move(refs);
  session.stop = std::move(stop_rx);
  session.re_emit = std::move(re_emit_rx);
  return {QrSenders{std::move(stop_tx), std::move(re_emit_tx)}, std::move(session)};
}

Task<void> run_qr_code_pairing(QrSession session) {
  using zadazi::runtime_internal::race;
  auto& runtime = *session.runtime;
  bool first = true;
  for (const auto& ref : session.refs) {
    const Duration ref_time =
        std::chrono::seconds(first ? zadazi::pairing::kFirstQrRefSeconds : zadazi::pairing::kLaterQrRefSeconds);
    first = false;
    const TimePoint start = runtime.now();
    for (;;) {
      {
        auto host = still_wanted(session);
        if (!host) co_return;
        const Duration elapsed = runtime.now() - start;
        std::optional<Duration> left;
        if (elapsed <= ref_time) left = ref_time - elapsed;
        host->publish(QrCodeEvent{qr_text(*host->device_snapshot(), ref), left});
      }  // the client is not kept alive while the session waits
      const Duration elapsed = runtime.now() - start;
      const Duration remaining = elapsed < ref_time ? ref_time - elapsed : Duration::zero();
      Wake wake = Wake::Stop;
      co_await race(wait_signal(session.shutdown, wake),
                    race(wait_signal(session.connection, wake),
                         race(wait_stop(session.stop, wake),
                              race(wait_timer(runtime, remaining, wake), wait_re_emit(session.re_emit, wake)))));
      if (wake == Wake::Stop || stop_requested(session)) co_return;
      if (wake == Wake::Timer) break;
      // Re-emit: the same reference again, with the time it has left.
    }
  }

  auto host = still_wanted(session);
  if (!host) co_return;
  const bool outstanding = pair_code_outstanding(host->pair_code_view(), runtime.now());
  if (stop_requested(session)) co_return;
  platform::log::info(kTarget, "All QR codes for this session have expired(pair-code flow outstanding: {}).",
                      outstanding);
  host->publish(QrCodesExpiredEvent{!outstanding});
  if (outstanding) co_return;
  const std::string outcome = co_await host->disconnect();
  platform::log::debug(kTarget, "QR expiry shutdown outcome: {}", outcome);
}

}  // namespace orvalis::pair
