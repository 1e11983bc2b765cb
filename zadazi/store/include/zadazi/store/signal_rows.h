// The rows of the protocol store that the Signal cache reads on a miss and writes when it is flushed.
// Records are the engine's serialised bytes, opaque here. The client's store contract implements this
// through an adapter; tests use fakes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/runtime/runtime.h"
#include "zadazi/store/address_map.h"

namespace zadazi::store {

// A failed store call, as the store described it.
struct RowStoreError {
  std::string message;
};

template <typename T>
using RowResult = std::expected<T, RowStoreError>;

struct NamedRow {
  SharedText name;
  std::vector<std::uint8_t> bytes;
};

struct NamedIdentity {
  SharedText name;
  std::array<std::uint8_t, 32> key{};
};

class SignalRowStore {
 public:
  virtual ~SignalRowStore() = default;

  virtual runtime::Task<RowResult<std::optional<std::vector<std::uint8_t>>>> get_session(std::string_view name) = 0;
  virtual runtime::Task<RowResult<void>> put_sessions_batch(std::span<const NamedRow> rows) = 0;
  virtual runtime::Task<RowResult<void>> delete_sessions_batch(std::span<const SharedText> names) = 0;
  virtual runtime::Task<RowResult<std::optional<std::array<std::uint8_t, 32>>>> load_identity(
      std::string_view name) = 0;
  virtual runtime::Task<RowResult<void>> put_identities_batch(std::span<const NamedIdentity> rows) = 0;
  // One identity written or deleted at once, with the store's durability.
  virtual runtime::Task<RowResult<void>> identity_write(std::string_view name,
                                                        const std::array<std::uint8_t, 32>& key) = 0;
  virtual runtime::Task<RowResult<void>> delete_identity(std::string_view name) = 0;
  virtual runtime::Task<RowResult<void>> delete_identities_batch(std::span<const SharedText> names) = 0;
  // Whether any address of the user has a session or an identity in the store.
  virtual runtime::Task<RowResult<bool>> has_sessions_or_identities_for_user(std::string_view user) = 0;

  // One-time pre-keys used up by sessions that are now durable. A store that does not offer the removal
  // leaves the cache's used pre-keys pending (the flush then never asks for it).
  [[nodiscard]] virtual bool removes_prekeys() const noexcept { return false; }
  virtual runtime::Task<RowResult<void>> remove_prekeys_batch(std::span<const std::uint32_t> ids);

  // Sender-key rows by sender-key name. A store that keeps none fails each call, so sender keys held in
  // the cache stay unwritten (and the flush reports it) rather than being taken for written.
  virtual runtime::Task<RowResult<std::optional<std::vector<std::uint8_t>>>> get_sender_key(std::string_view name);
  virtual runtime::Task<RowResult<void>> put_sender_keys_batch(std::span<const NamedRow> rows);
  virtual runtime::Task<RowResult<void>> delete_sender_keys_batch(std::span<const SharedText> names);
};

// Failures of the cache's asynchronous operations.
struct CacheError {
  enum class Kind : std::uint8_t { Store, AlreadyCheckedOut, CorruptIdentity, UndecodableRecord };
  Kind kind = Kind::Store;
  std::string message;
};

template <typename T>
using CacheResult = std::expected<T, CacheError>;

[[nodiscard]] inline CacheError store_error(RowStoreError e) { return {CacheError::Kind::Store, std::move(e.message)}; }

// "Corrupted identity key for {}: expected 32 bytes, got {}": the address as its log-safe "addr#" tag (an
// address name can hold a phone number), then the key's length.
std::string corrupted_identity_key_text(std::string_view name, std::size_t length);

}  // namespace zadazi::store
