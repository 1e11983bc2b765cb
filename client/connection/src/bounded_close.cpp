#include "orvalis/connection/bounded_close.h"

#include <platform/log/log.h>

#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

namespace {

zadazi::runtime::Task<void> disconnect(std::shared_ptr<transport::Transport> transport) {
  co_await transport->disconnect();
}

// "2s", "1.5s", "250ms"
std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % 1s == 0ns) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  if (d >= 1s) return fmt::format("{}s", duration<double>(d).count());
  if (d % 1ms == 0ns) return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  return std::to_string(d.count()) + "ns";
}

}  // namespace

zadazi::runtime::Task<bool> close_transport_bounded(zadazi::runtime::Runtime& runtime,
                                                    std::shared_ptr<transport::Transport> transport,
                                                    std::chrono::nanoseconds limit) {
  auto done = co_await zadazi::runtime::runtime_timeout(runtime, limit, disconnect(std::move(transport)));
  if (done) co_return true;
  platform::log::warn("orvalis::client::lifecycle", "Transport close did not finish in {}; abandoning the socket",
                      duration_text(limit));
  co_return false;
}

}  // namespace orvalis::client
