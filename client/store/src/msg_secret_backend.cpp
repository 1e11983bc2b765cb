// The operations the message-secret contract supplies itself.
#include "orvalis/store/msg_secret_backend.h"

#include <vector>

namespace orvalis::store {

StoreTask<void> MsgSecretBackend::put_msg_secret(std::string_view chat, std::string_view sender,
                                                 std::string_view msg_id,
                                                 std::span<const std::uint8_t, 32> secret) const {
  std::vector<MsgSecretEntry> one(1);
  one[0].chat = share_text(chat);
  one[0].sender = share_text(sender);
  one[0].msg_id = share_text(msg_id);
  one[0].secret = MessageSecret(secret);
  co_return co_await put_msg_secrets(one);
}

StoreTask<std::optional<MessageSecret>> MsgSecretBackend::load_msg_secret(std::string_view chat,
                                                                         std::string_view sender,
                                                                         std::string_view msg_id) const {
  auto stored = co_await get_msg_secret(chat, sender, msg_id);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return std::optional<MessageSecret>();
  co_return std::optional<MessageSecret>((*stored)->secret);
}

}  // namespace orvalis::store
