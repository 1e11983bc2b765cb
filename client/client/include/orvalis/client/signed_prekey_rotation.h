// The signed pre-key's rotation every 27 days. The new key is staged in the store (under the id after the
// current one) before it is offered, so an interrupted rotation offers the same key again; the key it
// replaces is retained so that messages built on it still decrypt, and only the two most recently replaced
// keys are kept (by rotation order, across the wrap of the id). A server refusal reschedules: at once for
// codes below 500 (a 406 or 409 also drops the staged key), a day later for the rest.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "orvalis/core/client_error.h"
#include "orvalis/errors/maintenance_errors.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/device_record.h"
#include "orvalis/store/signal_backend.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"

namespace orvalis::client {

class Client;

inline constexpr std::int64_t kSignedPreKeyRotationIntervalMs = 2332800000;  // 27 days
inline constexpr std::int64_t kSignedPreKeyRetryDelayMs = 86400000;          // a day after a 5xx
inline constexpr std::size_t kRetainedSignedPreKeys = 2;

// What the rotation needs of its client.
class SignedPreKeyRotationHost {
 public:
  virtual ~SignedPreKeyRotationHost() = default;
  [[nodiscard]] virtual std::shared_ptr<const persistence::DeviceRecord> device_snapshot() const = 0;
  [[nodiscard]] virtual const store::SignalBackend& signal_store() const = 0;
  [[nodiscard]] virtual std::int64_t now_ms() const = 0;
  virtual zadazi::runtime::Task<void> apply_device_command(persistence::DeviceCommand command) = 0;
  virtual zadazi::runtime::Task<store::StoreResult<void>> flush_device() = 0;
  virtual zadazi::runtime::Task<std::expected<zadazi::binary::Node, IqError>> execute_iq(
      zadazi::iq::InfoQuery query) = 0;
};

// <iq xmlns="encrypt" type="set" to=server><rotate><skey>...</skey></rotate></iq>
[[nodiscard]] zadazi::iq::InfoQuery build_rotate_signed_prekey_iq(std::uint32_t id,
                                                                  std::span<const std::uint8_t> public_key,
                                                                  std::span<const std::uint8_t> signature);

// The id after `id`: 16777215 is followed by 1.
[[nodiscard]] std::uint32_t next_signed_prekey_id(std::uint32_t id) noexcept;
// How many rotations ago `id` was the current id, with `current` the current one (ids wrap after 16777215);
// `current` itself counts as the oldest.
[[nodiscard]] std::uint32_t rotations_before(std::uint32_t current, std::uint32_t id) noexcept;

// The check itself: sets the first baseline, returns while the rotation is not due, else rotates. The
// caller holds the pre-key lock.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, SignalMaintenanceError>> rotate_signed_pre_key_if_due(
    SignedPreKeyRotationHost& host);

// The client's check under its pre-key lock; skipped (success) while an upload or digest check holds it.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, SignalMaintenanceError>> check_signed_prekey_rotation(
    Client& client);

}  // namespace orvalis::client
