// Incoming receipt stanzas: what the service reports about messages (delivered, read, played, retried, ...)
// by a contact, a group member or one of the account's own devices, turned into ClientEvent::Receipt
// records. Parsing is pure: a stanza, the account's addresses and the current time in, the records out, and
// whether the stanza is a retry receipt for the retry handling. Bad attributes count as absent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/errors/messaging_errors.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

class Client;

struct Receipt {
  std::vector<std::string> message_ids;
  ReceiptType receipt_type = ReceiptType::Kind::Delivered;
  zadazi::binary::Jid chat;
  zadazi::binary::Jid sender;  // device-qualified, as received
  bool is_from_me = false;
  std::optional<zadazi::binary::Jid> sender_alt;      // the phone-number address of a LID issuer
  std::optional<zadazi::binary::Jid> peer_recipient;  // own read/played receipts: the peer thread
  std::chrono::sys_time<std::chrono::milliseconds> timestamp{};
  bool offline = false;
};

}  // namespace orvalis::client

namespace orvalis::receive {

// The account's two addresses. Own means the same user under the same kind of identity (phone number,
// hosted counted with it; LID, hosted LID counted with it), whatever the device: the phone and every
// companion are the account.
struct OwnAccount {
  std::optional<zadazi::binary::Jid> pn;
  std::optional<zadazi::binary::Jid> lid;
  [[nodiscard]] bool is_own(const zadazi::binary::Jid& address) const noexcept;
};

struct ClassifiedReceipt {
  client::ReceiptType receipt_type = client::ReceiptType::Kind::Delivered;
  zadazi::binary::Jid chat;
  std::optional<zadazi::binary::Jid> peer_recipient;
  bool is_from_me = false;
};

// The list form's chat, type and own-device reading; logs the two "leaving it unclassified" warnings.
[[nodiscard]] ClassifiedReceipt classify_receipt(const zadazi::binary::Jid& from,
                                                 const std::optional<zadazi::binary::Jid>& recipient,
                                                 client::ReceiptType type, bool from_group, bool issuer_own);

struct ParsedReceipt {
  std::vector<client::Receipt> receipts;  // a retry receipt: exactly one, published to nobody
  bool retry = false;
};

// "delivery" when absent; the empty text is a delivery too.
[[nodiscard]] client::ReceiptType parse_receipt_type(std::string_view wire);

// The stanza's receipts; none when it has no "id".
[[nodiscard]] std::optional<ParsedReceipt> parse_receipt(const zadazi::binary::Node& stanza, const OwnAccount& own,
                                                         std::chrono::sys_time<std::chrono::milliseconds> now);

// The receipt stanza body: events published on the client's bus, retry receipts handed to the retry
// handling in a task of their own. Installs itself as the routed receipt body.
void install_receipt_handling(client::Client& client);
void handle_receipt(client::Client& client, std::shared_ptr<const zadazi::binary::Node> stanza);

}  // namespace orvalis::receive
