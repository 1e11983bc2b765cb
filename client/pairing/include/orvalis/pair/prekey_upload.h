// Keeping the server stocked with one-time pre-keys: an upload takes what is left of the stored window
// and generates the rest, moves the device record's watermarks before anything is sent (so an id is never
// offered twice), and the retry loop asks the server's count first and backs off along the Fibonacci
// numbers up to 610 s while the client stays logged in. Callers hold the client's pre-key lock.
#pragma once

#include <orvalis/core/client_error.h>
#include <orvalis/persistence/device_command.h>
#include <orvalis/persistence/device_record.h>
#include <orvalis/store/signal_backend.h>
#include <orvalis/store/store_error.h>
#include <zadazi/binary/node.h>
#include <zadazi/iq/info_query.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace orvalis::pair {

using zadazi::runtime::Task;

class PreKeyUploadError {
 public:
  enum class Kind : std::uint8_t { Store, Iq, Failed };

  static PreKeyUploadError store(store::StoreError e, std::string context = {});
  static PreKeyUploadError iq(client::IqError e);
  static PreKeyUploadError failed(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The context when there is one, else the wrapped error's message.
  [[nodiscard]] std::string message() const;
  [[nodiscard]] const store::StoreError* store_error() const noexcept;
  [[nodiscard]] const client::IqError* iq_error() const noexcept;

 private:
  Kind kind_ = Kind::Failed;
  std::string text_;
  std::variant<std::monostate, store::StoreError, client::IqError> cause_;
};

class PreKeyUploadHost {
 public:
  virtual ~PreKeyUploadHost() = default;
  [[nodiscard]] virtual zadazi::runtime::Runtime& runtime() = 0;
  [[nodiscard]] virtual std::shared_ptr<const persistence::DeviceRecord> device_snapshot() const = 0;
  [[nodiscard]] virtual const store::SignalBackend& signal_store() const = 0;
  virtual Task<void> apply_device_command(persistence::DeviceCommand command) = 0;
  virtual Task<store::StoreResult<void>> flush_device() = 0;
  // Sets server_has_prekeys under the device write lock and publishes; no flush.
  virtual Task<void> mark_server_has_prekeys() = 0;
  virtual Task<std::expected<zadazi::binary::Node, client::IqError>> execute_iq(zadazi::iq::InfoQuery query) = 0;
  [[nodiscard]] virtual bool logged_in() const = 0;
};

// One upload of `wanted` keys (clamped); `allow_regenerate` permits one fresh start when the whole window
// has vanished from the store.
Task<std::expected<void, PreKeyUploadError>> upload_pre_keys(PreKeyUploadHost& host, std::uint64_t wanted,
                                                             bool allow_regenerate);
// Asks the server's count first unless `force`; retries until it succeeds or the login is gone.
Task<std::expected<void, PreKeyUploadError>> upload_pre_keys_with_retry(PreKeyUploadHost& host, std::uint64_t wanted,
                                                                        bool force);

// The back-off after `attempt` failures (1, 2, 3, 5, 8, ... seconds, at most 610).
[[nodiscard]] std::chrono::seconds prekey_retry_delay(std::uint32_t attempt) noexcept;

}  // namespace orvalis::pair
