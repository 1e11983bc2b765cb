#include "orvalis/persistence/sent_message_cache.h"

#include <platform/log/log.h>

#include <utility>

#include "message_schema/message.schema.h"
#include "message_schema/runtime.h"
#include "orvalis/persistence/sender_key_tracking.h"
#include "orvalis/store/store_error.h"

namespace orvalis::persistence {

using zadazi::binary::Jid;
using zadazi::runtime::Task;

std::size_t SentMessageKeyHash::operator()(const SentMessageKey& key) const noexcept {
  // Agrees with Jid equality: the address hash leaves the agent out exactly where equality does.
  const std::size_t chat = zadazi::binary::jid_hash(key.chat.parts());
  return std::hash<std::string>{}(key.id) ^ (chat + 0x9e3779b97f4a7c15ULL + (chat << 6) + (chat >> 2));
}

// Background writes and clean-ups in flight; settle() waits for the count to reach zero.
struct SentMessageCache::Background {
  std::atomic<std::size_t> running{0};
  zadazi::runtime::Event idle;
};

namespace {

Task<void> run_counted(std::shared_ptr<void> background_keepalive, std::atomic<std::size_t>& running,
                       const zadazi::runtime::Event& idle, Task<void> work) {
  co_await std::move(work);
  if (running.fetch_sub(1) == 1) idle.notify_all();
  (void)background_keepalive;
}

Task<void> store_in_background(std::shared_ptr<const store::ProtocolBackend> store, std::string chat, std::string id,
                               SentPayload payload) {
  auto stored = co_await store->store_sent_message(chat, id, std::move(payload));
  if (!stored) {
    platform::log::warn(kSenderKeysLogTarget, "Failed to store sent message to DB: {}",
                        store::error_chain(stored.error()));
  }
}

Task<void> clean_up_in_background(std::shared_ptr<const store::ProtocolBackend> store, std::string chat,
                                  std::string id) {
  auto taken = co_await store->take_sent_message(chat, id);
  if (!taken) {
    platform::log::warn(kSenderKeysLogTarget, "Failed to clean up sent message {}:{}: {}", chat, id,
                        store::error_chain(taken.error()));
  }
}

std::expected<message_schema::Message, message_schema::DecodeError> decode_payload(const SentPayload& payload) {
  return message_schema::decode<message_schema::Message>(payload.span());
}

}  // namespace

SentMessageCache::SentMessageCache(zadazi::runtime::Runtime& runtime,
                                   std::shared_ptr<const store::ProtocolBackend> store,
                                   zadazi::store::LidPnCache& lid_pn, SentMessageCacheSettings settings)
    : runtime_(runtime),
      store_(std::move(store)),
      lid_pn_(lid_pn),
      settings_(settings),
      memory_(runtime, settings.memory),
      background_(std::make_shared<Background>()) {}

void SentMessageCache::spawn(Task<void> work) {
  background_->running.fetch_add(1);
  auto& bg = *background_;
  runtime_.spawn_detached(run_counted(background_, bg.running, bg.idle, std::move(work)));
}

Task<void> SentMessageCache::settle() {
  while (true) {
    auto listener = background_->idle.listen();
    if (background_->running.load() == 0) co_return;
    co_await listener.wait();
  }
}

// A phone-number chat is kept under its LID once the mapping is known (hosted to hosted LID).
Task<Jid> SentMessageCache::resolve(const Jid& chat) const {
  using zadazi::binary::JidServer;
  if (chat.server != JidServer::Pn && chat.server != JidServer::Hosted) co_return chat;
  auto lid = co_await lid_pn_.get_lid_for_pn(std::string(chat.user.view()));
  if (!lid) co_return chat;
  co_return Jid(*lid, chat.server == JidServer::Pn ? JidServer::Lid : JidServer::HostedLid, chat.agent, chat.device,
                chat.integrator);
}

Task<std::optional<Jid>> SentMessageCache::alternate(const Jid& chat) const {
  using zadazi::binary::JidServer;
  std::optional<Jid> out;
  if (chat.server == JidServer::Pn) {
    auto lid = co_await lid_pn_.get_lid_for_pn(std::string(chat.user.view()));
    if (lid) out.emplace(*lid, JidServer::Lid, chat.agent, chat.device, chat.integrator);
  } else if (chat.server == JidServer::Lid) {
    auto pn = co_await lid_pn_.get_pn_for_lid(std::string(chat.user.view()));
    if (pn) out.emplace(*pn, JidServer::Pn, chat.agent, chat.device, chat.integrator);
  }
  co_return out;
}

Task<SentMessageKey> SentMessageCache::sent_message_cache_chat(const Jid& chat, std::string id) {
  Jid resolved = co_await resolve(chat);
  SentMessageKey key{std::move(id), std::move(resolved)};
  co_return key;
}

Task<void> SentMessageCache::cache_sent_message(const Jid& chat, std::string id, const message_schema::Message& message,
                                                std::optional<SentPayload> encoded) {
  SentPayload payload = encoded ? std::move(*encoded) : SentPayload::from_vector(message_schema::encode(message));
  if (settings_.in_memory) {
    SentMessageKey key = co_await sent_message_cache_chat(chat, std::move(id));
    std::string chat_text = key.chat.to_string();
    std::string key_id = key.id;
    co_await memory_.insert(std::move(key), payload);
    spawn(store_in_background(store_, std::move(chat_text), std::move(key_id), std::move(payload)));
    co_return;
  }
  const Jid resolved = co_await resolve(chat);
  co_await store_in_background(store_, resolved.to_string(), id, std::move(payload));
}

Task<std::shared_ptr<message_schema::Message>> SentMessageCache::take_from_store(const std::string& chat_text,
                                                                                 const std::string& id) {
  auto row = co_await store_->take_sent_message(chat_text, id);
  if (!row) {
    platform::log::warn(kSenderKeysLogTarget, "Failed to read sent message from DB for {}:{}: {}", chat_text, id,
                        store::error_chain(row.error()));
    co_return nullptr;
  }
  if (!*row) co_return nullptr;
  auto decoded = decode_payload(**row);
  if (!decoded) {
    platform::log::warn(kSenderKeysLogTarget, "Failed to decode DB message for {}:{}: {}", chat_text, id,
                        decoded.error().message());
    co_return nullptr;
  }
  co_return std::make_shared<message_schema::Message>(std::move(*decoded));
}

Task<std::shared_ptr<message_schema::Message>> SentMessageCache::take_sent_message(SentMessageKey key) {
  const std::string chat_text = key.chat.to_string();
  if (settings_.in_memory) {
    if (auto hit = co_await memory_.remove(key)) {
      auto decoded = decode_payload(*hit);
      if (decoded) {
        spawn(clean_up_in_background(store_, chat_text, key.id));
        co_return std::make_shared<message_schema::Message>(std::move(*decoded));
      }
      platform::log::warn(kSenderKeysLogTarget, "Failed to decode cached message for {}:{}, trying DB", chat_text,
                          key.id);
    }
  }
  co_return co_await take_from_store(chat_text, key.id);
}

Task<std::optional<SentPayload>> SentMessageCache::peek_sent_payload(const Jid& chat, std::string_view id) {
  if (settings_.in_memory) {
    // Named before the co_await: g++ 12 can free braced temporaries of a suspended expression twice.
    const SentMessageKey key{std::string(id), chat};
    if (auto hit = co_await memory_.get(key)) co_return std::move(*hit);
  }
  const std::string chat_text = chat.to_string();
  auto row = co_await store_->get_sent_message(chat_text, id);
  if (!row) {
    platform::log::warn(kSenderKeysLogTarget, "Failed to read sent message from DB for {}:{}: {}", chat_text, id,
                        store::error_chain(row.error()));
    co_return std::nullopt;
  }
  co_return std::move(*row);
}

Task<std::optional<SentPayload>> SentMessageCache::find_sent_payload(const Jid& chat, std::string_view id) {
  const Jid resolved = co_await resolve(chat);
  if (auto hit = co_await peek_sent_payload(resolved, id)) co_return hit;
  // Only one fallback: the chat as given when the resolution changed its identity, else its alternate.
  if (resolved.server != chat.server) co_return co_await peek_sent_payload(chat, id);
  auto other = co_await alternate(resolved);
  if (!other) co_return std::nullopt;
  co_return co_await peek_sent_payload(*other, id);
}

}  // namespace orvalis::persistence
