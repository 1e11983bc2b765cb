// The payloads of a received message that are for the client itself rather than for the user: app-state
// key shares from the account's own devices. They are taken only from the account itself (the same user
// under the same kind of identity) in a peer message from another of its devices; from anyone else they are
// refused with a warning and nothing is stored.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/store/app_sync_backend.h"
#include "zadazi/binary/jid.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::receive {

// A peer message from one of the account's other devices.
[[nodiscard]] bool accepts_control_payloads(const zadazi::stanza::MessageInfo& info,
                                            const std::optional<zadazi::binary::Jid>& own_device) noexcept;

// A key request from another of the account's devices, answered once the message was dispatched.
struct KeyRequest {
  zadazi::binary::Jid requester;                    // with its device
  std::vector<std::optional<std::string>> key_ids;  // in order, absent ids kept
};

// The client's send path, for the answers to key requests: one message to one of the account's own
// devices, sent as a peer message. A failed send says whether trying again can help.
class PeerMessageSender {
 public:
  struct Failure {
    std::string text;
    bool retryable = true;
  };
  virtual ~PeerMessageSender() = default;
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<void, Failure>> send_to_own_device(
      zadazi::binary::Jid device, std::string message_id, message_schema::Message message) = 0;
};

// Where an accepted history-sync notification goes to be downloaded and applied; false when it refuses
// (closed). `handled_elsewhere` answers the application's hook: true when the hook took the notification.
class HistorySyncSink {
 public:
  virtual ~HistorySyncSink() = default;
  [[nodiscard]] virtual bool handled_elsewhere(const message_schema::HistorySyncNotification& notification) = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<bool> enqueue(std::string message_id,
                                                            message_schema::HistorySyncNotification notification) = 0;
};

struct ControlSlots {
  std::shared_ptr<PeerMessageSender> sender;
  std::shared_ptr<HistorySyncSink> history;
};

// The payloads in their order: key share (stored), key request (captured and returned), LID migration
// mapping sync (persisted), then the history-sync notification. Failures are logged, never returned.
zadazi::runtime::Task<std::optional<KeyRequest>> consume_control_payloads(client::Client& client,
                                                                          const message_schema::Message& message,
                                                                          const zadazi::stanza::MessageInfo& info,
                                                                          const ControlSlots& slots = {});

// The answer to a key request: every requested key found in the store, an orphan (id only) for the others.
// None on a store failure.
[[nodiscard]] zadazi::runtime::Task<std::optional<message_schema::Message>> build_key_share(
    const store::AppSyncBackend& store, const std::vector<std::optional<std::string>>& key_ids);

inline constexpr int kKeyShareAttempts = 3;

// Answers the request in the background once offline delivery is over (at most 60 s per wait), trying
// three times with 1 s, then 2 s of back-off while the failure is retryable.
void spawn_deferred_key_share(const std::shared_ptr<client::Client>& client, std::shared_ptr<PeerMessageSender> sender,
                              KeyRequest request);

}  // namespace orvalis::receive
