// ClientEvent: everything the protocol client reports to the application, one variant per discriminant
// (0 to 79). Subscription masks are indexed by kind, a fixed permutation of the discriminants, so that the
// kinds of related events sit together in a mask word. Payloads belong to the code that publishes them;
// variants whose publisher is not built yet carry no payload.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvalis/core/app_state_events.h"
#include "orvalis/core/disconnect_reason.h"
#include "orvalis/core/group_events.h"
#include "orvalis/core/history_sync_events.h"
#include "orvalis/core/iq_error_kind.h"
#include "orvalis/core/lifecycle_errors.h"
#include "orvalis/core/pairing_events.h"
#include "orvalis/core/termination_reason.h"
#include "zadazi/binary/jid.h"

namespace zadazi::binary {
class Node;
}
namespace zadazi::stanza {
struct MessageInfo;
}
namespace message_schema {
struct Message;
}

namespace orvalis::client {

enum class EventType : std::uint8_t {
  Connected = 0,
  Disconnected = 1,
  PairSuccess = 2,
  PairError = 3,
  LoggedOut = 4,
  QrCode = 5,
  PairCode = 6,
  PairCodeRefresh = 7,
  PairCodeFailed = 8,
  QrCodesExpired = 9,
  ConnectFailure = 10,
  ClientOutdated = 11,
  Message = 12,
  Receipt = 13,
  MessageAck = 14,
  UndecryptableMessage = 15,
  RawNotification = 16,
  ChatPresence = 17,
  Presence = 18,
  PictureUpdate = 19,
  AboutUpdate = 20,
  Slot21 = 21,
  Slot22 = 22,
  Slot23 = 23,
  GroupUpdate = 24,
  ContactUpdate = 25,
  CallEvent = 26,
  CallEnded = 27,
  CallResolvedElsewhere = 28,
  Slot29 = 29,
  SelfPushNameUpdated = 30,
  PinUpdate = 31,
  MuteUpdate = 32,
  ArchiveUpdate = 33,
  StarUpdate = 34,
  MarkChatAsReadUpdate = 35,
  DeleteChatUpdate = 36,
  ClearChatUpdate = 37,
  LabelEditUpdate = 38,
  DeleteMessageForMeUpdate = 39,
  LabelAssociationUpdate = 40,
  MessageLabelAssociationUpdate = 41,
  HistorySync = 42,
  OfflinePreview = 43,
  OfflineSyncFinished = 44,
  Slot45 = 45,
  DeviceListNotification = 46,
  DeviceIdentityChange = 47,
  Slot48 = 48,
  StreamReplaced = 49,
  TemporaryBan = 50,
  OnDemandHistory = 51,
  StreamError = 52,
  DisappearingModeChanged = 53,
  Slot54 = 54,
  OfflineSyncCompleted = 55,
  MexNotification = 56,
  Slot57 = 57,
  Slot58 = 58,
  Slot59 = 59,
  AppStateSyncError = 60,
  StatusMessage = 61,
  Slot62 = 62,
  StatusPrivacyUpdate = 63,
  QuickReplyUpdate = 64,
  DisableLinkPreviewsUpdate = 65,
  UserStatusMuteUpdate = 66,
  GroupDecryptFailure = 67,
  CallLogSync = 68,
  ClientExpiration = 69,
  OfflineSyncPreview = 70,
  LockChatUpdate = 71,
  FavoriteStickerUpdate = 72,
  RemoveRecentStickerUpdate = 73,
  FavoritesUpdate = 74,
  Slot75 = 75,
  MexUpdate = 76,
  HistoryCallLog = 77,
  UnarchiveChatsSettingUpdate = 78,
  RawStanza = 79,  // Routing: every received stanza while the raw-stanza switch is on
};

inline constexpr unsigned kEventTypeCount = 80;

// The subscription kind of a discriminant: 0-7 and 60-79 keep their number, 10-13 become 8-11, 15-59
// become 12-56, and 14, 9, 8 become 57, 58, 59.
[[nodiscard]] constexpr unsigned event_kind_index(EventType type) noexcept {
  const unsigned d = static_cast<unsigned>(type);
  if (d < 8 || d >= 60) return d;
  if (d == 8) return 59;
  if (d == 9) return 58;
  if (d == 14) return 57;
  if (d <= 13) return d - 2;
  return d - 3;
}

// Payloads of the events the connection lifecycle publishes. Stanzas are shared, never copied per handler.
using SharedNode = std::shared_ptr<const zadazi::binary::Node>;

struct ConnectedEvent {
  std::optional<std::string> notice;  // the connection notice, when one was set
};
struct DisconnectedEvent {
  DisconnectReason reason;
};
struct StreamErrorEvent {
  std::string code;  // empty when absent
  SharedNode node;
};
struct LogoutMessage {
  std::optional<std::string> header;
  std::optional<std::string> subtext;
  std::optional<std::string> locale;
};
struct LoggedOutEvent {
  SharedNode node;
  std::optional<LogoutMessage> message;
  ConnectFailureReason reason;
  bool on_connect = false;
};
struct ClientOutdatedEvent {
  SharedNode node;
};
struct TemporaryBanEvent {
  SharedNode node;
  std::optional<std::string> message;
  std::optional<std::string> url;
  std::int32_t code = 0;
  std::uint8_t reason = 0;  // temp_ban_reason of the code
  std::uint64_t expire_seconds = 0;
};
// A login the server refused (its <failure> stanza in `node`), or a connection that could not be made at
// all (no node; `message` is the failure's cause chain and `connect_error` its kind, with the handshake's
// own kind when the handshake failed: a bad server certificate, a TLS or transport failure, a time-out).
struct ConnectFailureEvent {
  SharedNode node;
  std::optional<std::string> message;
  ConnectFailureReason reason;
  std::optional<LifecycleError::Kind> connect_error = std::nullopt;
  std::optional<ClientHandshakeError::Kind> handshake_error = std::nullopt;
};
struct OfflineSyncPreviewEvent {
  std::uint32_t processed = 0;
  std::uint32_t total = 0;
};
struct OfflineSyncFinishedEvent {
  std::uint32_t processed = 0;
};
// Offline backlog: what the server announced before delivering it.
struct OfflinePreviewEvent {
  std::int32_t total = 0, app_data = 0, messages = 0, notifications = 0, receipts = 0, calls = 0, statuses = 0;
  friend bool operator==(const OfflinePreviewEvent&, const OfflinePreviewEvent&) = default;
};

// Linking (client/pairing publishes them).
struct QrCodeEvent {
  std::string code;
  std::optional<std::chrono::nanoseconds> timeout;  // absent once the reference's time has passed
  friend bool operator==(const QrCodeEvent&, const QrCodeEvent&) = default;
};
struct QrCodesExpiredEvent {
  bool disconnecting = false;  // true when no pairing code is outstanding
  friend bool operator==(const QrCodesExpiredEvent&, const QrCodesExpiredEvent&) = default;
};
struct PairCodeFailedEvent {
  std::string text;
  std::optional<IqErrorKind> rejection;  // how the server refused, when it did
  std::optional<std::uint32_t> backoff;  // the back-off the refusal asked for
  friend bool operator==(const PairCodeFailedEvent&, const PairCodeFailedEvent&) = default;
};
// Linking, the client's side (pairing_link.h publishes them).
// PairSuccessEvent and PairErrorEvent: pairing_events.h (the device registry raises them too).
struct PairCodeEvent {
  std::string code;
  std::chrono::nanoseconds timeout{0};  // what is left of the code's 180 s
  friend bool operator==(const PairCodeEvent&, const PairCodeEvent&) = default;
};
struct PairCodeRefreshEvent {
  bool force_manual_refresh = false;
  friend bool operator==(const PairCodeRefreshEvent&, const PairCodeRefreshEvent&) = default;
};
// devices: a contact's device list changed by notification, and a contact's new identity (devices_link.h).
struct DeviceListNotificationEvent {
  enum class Operation : std::uint8_t { Add, Remove, Update };
  struct Device {
    std::uint16_t id = 0;
    std::optional<std::uint32_t> key_index;
    friend bool operator==(const Device&, const Device&) = default;
  };
  zadazi::binary::Jid from;
  std::optional<zadazi::binary::Jid> lid;
  Operation operation = Operation::Add;
  std::vector<Device> devices;
  std::optional<std::string> hash;
  std::optional<std::vector<std::uint8_t>> key_index_list;
  std::uint64_t timestamp = 0;
  friend bool operator==(const DeviceListNotificationEvent&, const DeviceListNotificationEvent&) = default;
};
struct DeviceIdentityChangeEvent {
  zadazi::binary::Jid user;  // device 0
  std::optional<std::array<std::uint8_t, 32>> previous;
  std::optional<std::array<std::uint8_t, 32>> current;
  bool local = true;  // detected by this client
  friend bool operator==(const DeviceIdentityChangeEvent&, const DeviceIdentityChangeEvent&) = default;
};
// Client operations: payloads of the events the stanza handlers and requests publish.
struct PresenceEvent {
  zadazi::binary::Jid from;
  bool unavailable = false;
  std::optional<std::chrono::sys_seconds> last_seen;  // none: unknown or hidden
  friend bool operator==(const PresenceEvent&, const PresenceEvent&) = default;
};

// Routing: payloads of the events the stanza road publishes.
struct RawNotificationEvent {
  SharedNode node;  // a notification whose type has no handler
};
struct MessageAckEvent {
  std::string id;
  std::optional<std::string> ack_class;
  std::optional<zadazi::binary::Jid> from;
  std::optional<std::chrono::sys_seconds> time;
  std::optional<std::string> error;
};
// A contact typing or recording: the chat, who (the participant in a group) and the state.
enum class ChatstateKind : std::uint8_t { Typing, RecordingAudio, Idle };
struct ChatPresenceEvent {
  zadazi::binary::Jid chat;
  zadazi::binary::Jid sender;
  bool is_from_me = false;
  bool is_group = false;
  ChatstateKind state = ChatstateKind::Idle;
  friend bool operator==(const ChatPresenceEvent&, const ChatPresenceEvent&) = default;
};
// A received message once it is durable: its content, its envelope and the receive path's two values,
// passed through unchanged.
struct MessageEvent {
  std::shared_ptr<const message_schema::Message> message;
  std::shared_ptr<const zadazi::stanza::MessageInfo> envelope;
  std::uint32_t first_value = 0;
  std::uint32_t second_value = 0;
};
// An enc child of a received message that was not processed, and why (the receive path's reason byte).
struct EncNodeFailureEvent {
  std::shared_ptr<const zadazi::stanza::MessageInfo> envelope;
  std::uint32_t position = 0;       // among the message's enc children
  std::optional<std::string> type;  // "pkmsg", "msg", "skmsg", "msmsg" or the unknown text; none when absent
  std::uint8_t reason = 0;
};
struct RawStanzaEvent {
  SharedNode node;  // as received, before it is routed
};
// A receipt the service reported (the receive path owns the record, receipt.h).
struct Receipt;
struct ReceiptEvent {
  std::shared_ptr<const Receipt> receipt;
};

using EventPayload =
    std::variant<std::monostate, ConnectedEvent, DisconnectedEvent, StreamErrorEvent, LoggedOutEvent,
                 ClientOutdatedEvent, TemporaryBanEvent, ConnectFailureEvent, OfflineSyncPreviewEvent,
                 OfflineSyncFinishedEvent, QrCodeEvent, QrCodesExpiredEvent, PairCodeFailedEvent, PresenceEvent,
                 RawNotificationEvent, MessageAckEvent, ChatPresenceEvent, RawStanzaEvent, MessageEvent,
                 // linking
                 PairSuccessEvent, PairErrorEvent, PairCodeEvent, PairCodeRefreshEvent,
                 // devices
                 DeviceListNotificationEvent, DeviceIdentityChangeEvent,
                 // offline backlog
                 OfflinePreviewEvent,
                 // app state
                 AppStateActionEvent, AppStateSyncErrorEvent,
                 // receive path
                 EncNodeFailureEvent,
                 // history sync
                 HistorySyncEvent, HistoryCallLogEvent,
                 // groups
                 GroupUpdateEvent,
                 // receipts
                 ReceiptEvent>;

struct ClientEvent {
  EventType type = EventType::Connected;
  EventPayload payload;

  [[nodiscard]] unsigned kind() const noexcept { return event_kind_index(type); }
  template <typename T>
  [[nodiscard]] const T* get() const noexcept {
    return std::get_if<T>(&payload);
  }
};

}  // namespace orvalis::client
