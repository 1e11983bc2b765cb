// The messages the account sent, kept encoded so that a retry receipt can encrypt the same message again:
// in memory (a bounded cache, shared payloads) and in the store's sent-message table. Keeping never waits
// for the store while memory is on; taking removes the message from both places; peeking and finding leave
// it. Nothing here fails its caller: store failures and undecodable payloads are warnings and count as
// absent.
#pragma once

#include <orvalis/store/protocol_backend.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/store/lid_pn_cache.h>
#include <zadazi/store/portable_cache.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zadazi/base/bytes.h"
#include "zadazi/binary/jid.h"

namespace message_schema {
struct Message;
}

namespace orvalis::persistence {

// The in-memory key: the chat in resolved form and the message id.
struct SentMessageKey {
  std::string id;
  zadazi::binary::Jid chat;

  friend bool operator==(const SentMessageKey& a, const SentMessageKey& b) noexcept {
    return a.id == b.id && a.chat == b.chat;
  }
};

struct SentMessageKeyHash {
  std::size_t operator()(const SentMessageKey& key) const noexcept;
};

using SentPayload = zadazi::base::Bytes;  // shared and immutable: memory and a pending write hold one buffer

struct SentMessageCacheSettings {
  bool in_memory = true;
  zadazi::store::PortableCacheSettings<SentPayload> memory;
};

class SentMessageCache {
 public:
  // `runtime` runs the background writes and `lid_pn` answers for chats' identities; both must outlive the
  // cache.
  SentMessageCache(zadazi::runtime::Runtime& runtime, std::shared_ptr<const store::ProtocolBackend> store,
                   zadazi::store::LidPnCache& lid_pn, SentMessageCacheSettings settings);
  SentMessageCache(const SentMessageCache&) = delete;
  SentMessageCache& operator=(const SentMessageCache&) = delete;

  // Keeps a sent message; `encoded` is its encoding when the caller has it already.
  [[nodiscard]] zadazi::runtime::Task<void> cache_sent_message(const zadazi::binary::Jid& chat, std::string id,
                                                               const message_schema::Message& message,
                                                               std::optional<SentPayload> encoded = std::nullopt);
  // Takes a kept message out (from memory, else from the store); null when neither has it.
  [[nodiscard]] zadazi::runtime::Task<std::shared_ptr<message_schema::Message>> take_sent_message(SentMessageKey key);
  // The payload, left in place; a store hit is not brought into memory.
  [[nodiscard]] zadazi::runtime::Task<std::optional<SentPayload>> peek_sent_payload(const zadazi::binary::Jid& chat,
                                                                                    std::string_view id);
  // A peek under the resolved chat, then under one other identity of the chat.
  [[nodiscard]] zadazi::runtime::Task<std::optional<SentPayload>> find_sent_payload(const zadazi::binary::Jid& chat,
                                                                                    std::string_view id);
  // The key a message sent to `chat` is kept under.
  [[nodiscard]] zadazi::runtime::Task<SentMessageKey> sent_message_cache_chat(const zadazi::binary::Jid& chat,
                                                                              std::string id);

  // Waits until the background writes and clean-ups started so far have ended (for shutdown and tests).
  [[nodiscard]] zadazi::runtime::Task<void> settle();
  [[nodiscard]] bool in_memory() const noexcept { return settings_.in_memory; }

 private:
  struct Background;
  void spawn(zadazi::runtime::Task<void> work);
  // The LID of a phone-number chat when it is known (agent and device kept; any other chat unchanged).
  [[nodiscard]] zadazi::runtime::Task<zadazi::binary::Jid> resolve(const zadazi::binary::Jid& chat) const;
  // The other identity of a chat; none when unknown.
  [[nodiscard]] zadazi::runtime::Task<std::optional<zadazi::binary::Jid>> alternate(
      const zadazi::binary::Jid& chat) const;
  [[nodiscard]] zadazi::runtime::Task<std::shared_ptr<message_schema::Message>> take_from_store(
      const std::string& chat_text, const std::string& id);

  zadazi::runtime::Runtime& runtime_;
  std::shared_ptr<const store::ProtocolBackend> store_;
  zadazi::store::LidPnCache& lid_pn_;
  SentMessageCacheSettings settings_;
  zadazi::store::PortableCache<SentMessageKey, SentPayload, SentMessageKeyHash> memory_;
  std::shared_ptr<Background> background_;
};

}  // namespace orvalis::persistence
