// The message-secret part of the store contract: the 32-byte secrets of messages, keyed by chat, sender and
// message id, with their expiry and the time of the message they belong to. Secrets wipe themselves.
#pragma once

#include <zadazi/crypto/secret.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvalis/store/types.h"

namespace orvalis::store {

using MessageSecret = zadazi::crypto::Secret<32>;

struct MsgSecretEntry {
  SharedText chat;
  SharedText sender;
  SharedText msg_id;
  MessageSecret secret;
  std::int64_t expires_at = 0;  // Unix seconds; 0: never
  std::int64_t message_ts = 0;  // Unix seconds; 0: unknown
};

struct StoredMsgSecret {
  MessageSecret secret;
  std::optional<std::int64_t> message_ts;
};

class MsgSecretBackend {
 public:
  virtual ~MsgSecretBackend() = default;

  // One secret that never expires, through put_msg_secrets.
  virtual StoreTask<void> put_msg_secret(std::string_view chat, std::string_view sender, std::string_view msg_id,
                                         std::span<const std::uint8_t, 32> secret) const;
  // Merged with a stored row of the same key: the new secret; an expiry of 0 (never) wins, else the later
  // one; the later message time. A later entry of the same key in the list is merged over an earlier one.
  virtual StoreTask<void> put_msg_secrets(std::span<const MsgSecretEntry> entries) const = 0;
  virtual StoreTask<std::optional<StoredMsgSecret>> get_msg_secret(std::string_view chat, std::string_view sender,
                                                                   std::string_view msg_id) const = 0;
  // The secret alone, through get_msg_secret.
  virtual StoreTask<std::optional<MessageSecret>> load_msg_secret(std::string_view chat, std::string_view sender,
                                                                  std::string_view msg_id) const;
  // Removes the secrets whose expiry is set and not after `now` (Unix seconds); answers how many.
  virtual StoreTask<std::uint64_t> delete_expired_msg_secrets(std::int64_t now) const = 0;
};

}  // namespace orvalis::store
