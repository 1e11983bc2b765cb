// One QR session: each pairing reference of a pair-device list in turn becomes a QR text announced to the
// application, the first for 60 s and every later one for 20 s. The session ends quietly when it is
// stopped, superseded (its channels closed), when the client is gone or logged in; when the references
// run out it announces the expiry and, unless a pairing code is outstanding, disconnects the client.
#pragma once

#include <orvalis/persistence/device_record.h>
#include <orvalis/persistence/persistence_manager.h>
#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvalis/pair/pairing_events.h"

namespace orvalis::pair {

using zadazi::runtime::Duration;
using zadazi::runtime::Task;
using zadazi::runtime::TimePoint;

// The pair-code state as far as the QR session asks about it.
struct PairCodeView {
  enum class State : std::uint8_t { None, Requested, Waiting };
  State state = State::None;
  TimePoint deadline{};        // of the request, or the waiting code's expiry
  std::uint32_t attempts = 0;  // primary_hello attempts of a waiting code
};

// Outstanding: a request in flight before its deadline, or a waiting code before its expiry or with an
// attempt taken; a time equal to the deadline still counts as before it.
[[nodiscard]] bool pair_code_outstanding(const PairCodeView& view, TimePoint now) noexcept;

// What the session needs of the client; held weakly.
class QrSessionHost {
 public:
  virtual ~QrSessionHost() = default;
  [[nodiscard]] virtual std::shared_ptr<const persistence::DeviceRecord> device_snapshot() const = 0;
  [[nodiscard]] virtual bool logged_in() const = 0;
  // Read under the pair-code lock.
  [[nodiscard]] virtual PairCodeView pair_code_view() const = 0;
  virtual void publish(PairingEvent event) = 0;
  // The client's intentional disconnect; its outcome as text for the log.
  virtual Task<std::string> disconnect() = 0;
};

using Signal = std::monostate;

struct QrSession {
  std::vector<std::string> refs;
  zadazi::runtime::Receiver<Signal> stop;                   // a message or its closing stops the session
  zadazi::runtime::Receiver<Signal> re_emit;                // a message announces the current code again; closing stops
  std::shared_ptr<persistence::ShutdownSignal> shutdown;    // the client's
  std::shared_ptr<persistence::ShutdownSignal> connection;  // the connection the list came on
  zadazi::runtime::Runtime* runtime = nullptr;
  std::weak_ptr<QrSessionHost> client;
};

// The session's sending ends, kept by the client; replacing them closes the previous session's channels.
struct QrSenders {
  zadazi::runtime::Sender<Signal> stop;
  zadazi::runtime::Sender<Signal> re_emit;
};
// Two single-slot channels: the senders for the client, the session with their receivers.
[[nodiscard]] std::pair<QrSenders, QrSession> make_qr_session(std::vector<std::string> refs);

[[nodiscard]] Task<void> run_qr_code_pairing(QrSession session);

}  // namespace orvalis::pair
