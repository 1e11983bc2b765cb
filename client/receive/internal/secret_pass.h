// The client's sources of message secrets (its buffer, its store, its phone-number / LID mapping and the
// application's resolver) and the pass over a message's "msmsg" children.
#pragma once

#include <memory>
#include <vector>

#include "orvalis/receive/prepared_message.h"
#include "orvalis/receive/secret_messages.h"

namespace orvalis::receive_internal {

struct ResolverSetting {
  std::shared_ptr<receive::OriginalMessageResolver> resolver;
  zadazi::runtime::Duration timeout = std::chrono::seconds(5);
};

class ClientSecretSources final : public receive::SecretSources {
 public:
  ClientSecretSources(client::Client& client, ResolverSetting resolver, std::string log_id)
      : client_(client), resolver_(std::move(resolver)), log_id_(std::move(log_id)) {}

  std::optional<receive::FoundSecret> buffered(std::string_view chat, std::string_view sender,
                                               std::string_view id) const override;
  zadazi::runtime::Task<store::StoreResult<std::optional<receive::FoundSecret>>> stored(std::string chat,
                                                                                        std::string sender,
                                                                                        std::string id) override;
  zadazi::runtime::Task<store::StoreResult<std::optional<zadazi::binary::Jid>>> alternate(
      zadazi::binary::Jid address) override;
  zadazi::runtime::Task<std::optional<store::MessageSecret>> original(zadazi::binary::Jid chat,
                                                                      zadazi::binary::Jid sender,
                                                                      std::string id) override;

 private:
  client::Client& client_;
  ResolverSetting resolver_;
  std::string log_id_;
};

// Publishes ClientEvent::GroupDecryptFailure for the node while anyone listens.
void report_enc_node_outcome(client::Client& client, const std::shared_ptr<zadazi::stanza::MessageInfo>& info,
                             std::uint32_t position, std::optional<std::string> type, receive::EncFailure reason);

struct SecretPass {
  std::vector<std::shared_ptr<const message_schema::Message>> contents;  // opened, in node order
  std::optional<client::NackReason> refusal;                             // the first failed node's nack
};

// Each "msmsg" node in order; a failing node is reported and does not stop the others.
[[nodiscard]] zadazi::runtime::Task<SecretPass> run_secret_pass(client::Client& client,
                                                                const receive::PreparedMessage& prepared,
                                                                const ResolverSetting& resolver);

// The secret-encrypted follow-up the message carries (reaction, comment, edit), opened and completed, its
// own secret buffered; null when it carries none or it cannot be opened (logged).
[[nodiscard]] zadazi::runtime::Task<std::shared_ptr<const message_schema::Message>> open_follow_up(
    client::Client& client, const message_schema::Message& message, const zadazi::stanza::MessageInfo& info,
    const ResolverSetting& resolver);

}  // namespace orvalis::receive_internal
