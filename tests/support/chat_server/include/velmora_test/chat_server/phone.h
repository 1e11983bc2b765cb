// The phone's side of linking a companion device, as the service relays it: the account key that signs
// device identities, the HMAC container keyed with the companion's ADV secret, the check of the
// companion's countersignature, and the pairing-code exchange (PBKDF2 over the code, AES-256-CTR wrapped
// ephemeral keys, the key bundle and the ADV secret both sides derive). Computed with the stand-in's own
// OpenSSL calls and the curve library's public XEdDSA, never with the client's pairing code.
//
// `LinkService` hooks the phone into a `ChatServer`: it offers pairing references to a registering
// device, answers the pairing-code requests, sends pair-success when a test "scans" a QR text or "enters"
// a code, and records what the companion answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_test/chat_server/client_payload.h"
#include "velmora_test/chat_server/crypto.h"
#include "velmora_test/chat_server/script.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

class ChatServer;
class Connection;

inline constexpr std::uint32_t kPhoneCodeIterations = 131072;

// Ways the phone spoils the identity it issues, for the companion's refusals.
struct IdentityFaults {
  bool hosted = false;                   // account type 1 in the container and in the identity
  bool wrong_hmac = false;               // one bit of the HMAC flipped
  bool short_hmac = false;               // 31 bytes
  bool wrong_account_signature = false;  // one bit of the account signature flipped
  bool typed_account_key = false;        // the account key with its 0x05 type byte (33 bytes)
  bool no_key_index = false;
  bool foreign_adv_secret = false;  // HMAC under a secret the companion never had
};

class Phone {
 public:
  explicit Phone(std::uint32_t key_index = 1);

  [[nodiscard]] const Key32& identity_public() const { return identity_.public_key; }
  [[nodiscard]] std::uint32_t key_index() const { return key_index_; }

  // The HMAC container of a signed identity naming `companion_identity` as one of the account's devices.
  [[nodiscard]] Bytes issue_device_identity(const Key32& companion_identity, const Key32& adv_secret,
                                            const IdentityFaults& faults = {}) const;
  // Checks the companion's re-encoded identity: the account's fields unchanged and a device signature over
  // 0x06 0x01, details, the companion's key and the account key. Returns the key index or what is wrong.
  [[nodiscard]] std::expected<std::uint32_t, std::string> check_countersigned_identity(
      std::span<const std::uint8_t> identity, const Key32& companion_identity) const;

  // Salt 32, counter block 16, the key under AES-256-CTR with the PBKDF2 key of the code.
  [[nodiscard]] static Bytes wrap_ephemeral(const Key32& public_key, std::string_view code);
  // None unless 80 bytes; a wrong code gives other bytes, as on the companion.
  [[nodiscard]] static std::optional<Key32> unwrap_ephemeral(std::span<const std::uint8_t> wrapped,
                                                             std::string_view code);
  // Opens the companion's 156-byte key bundle and derives the ADV secret; checks that the bundle names the
  // companion's identity and this phone's.
  [[nodiscard]] std::expected<Key32, std::string> open_key_bundle(std::span<const std::uint8_t> bundle,
                                                                  const KeyPair& primary_ephemeral,
                                                                  const Key32& companion_ephemeral,
                                                                  const Key32& companion_identity) const;

 private:
  KeyPair identity_;
  std::uint32_t key_index_;
};

// The five fields of a companion's QR text.
struct QrText {
  std::string ref;
  Key32 noise_public{};
  Key32 identity_public{};
  Key32 adv_secret{};
  char client_type = 0;
};
[[nodiscard]] std::optional<QrText> parse_qr_text(std::string_view text);

// The phone's stanzas through the service.
[[nodiscard]] Node pair_device_iq(std::string id, const std::vector<std::string>& refs);
[[nodiscard]] Node pair_success_iq(std::string id, Bytes device_identity, const Address& device, const Address& lid,
                                   std::string platform = "android");
[[nodiscard]] Node primary_hello_notification(std::string id, const Bytes& ref, const Bytes& wrapped_primary,
                                              const Key32& primary_identity);

// What the companion did with one pair-success.
struct LinkOutcome {
  enum class Kind { Linked, Refused, BadCountersignature, CodeMismatch };
  Kind kind = Kind::Refused;
  std::uint64_t connection = 0;
  std::string how;  // "qr" or "code"
  std::uint32_t key_index = 0;
  std::uint16_t code = 0;  // of a refusal
  std::string text;        // of a refusal, or what the check found
  Key32 companion_identity{};
};

class LinkService : public std::enable_shared_from_this<LinkService> {
 public:
  // An error answer of the service: <error code text backoff?/>.
  struct Refusal {
    int code = 400;
    std::string text = "bad-request";
    std::optional<std::uint32_t> backoff;
  };
  // How the service answers companion_hello.
  enum class HelloAnswer {
    Ref,     // the pairing reference
    NoRef,   // a result without link_code_pairing_ref
    Refuse,  // hello_refusal
    Hold,    // nothing until answer_held_hello
  };

  struct Settings {
    std::vector<std::string> refs = {"ref-1", "ref-2", "ref-3"};
    Address pn{"15551230000", "s.whatsapp.net", 0};
    Address lid{"987654321", "lid", 0};
    std::uint16_t device = 7;  // the device number the account gives the companion
    IdentityFaults faults;
    bool offer_refs = true;          // send pair-device to each registering device
    bool restart_after_link = true;  // stream:error 515 once the countersignature checks
    HelloAnswer hello = HelloAnswer::Ref;
    Refusal hello_refusal;
    std::optional<Refusal> refuse_finish;  // companion_finish refused with this
  };

  [[nodiscard]] static std::shared_ptr<LinkService> create(Settings settings);
  [[nodiscard]] static std::shared_ptr<LinkService> create() { return create(Settings{}); }

  // For Options::on_established (wrap it when the test has its own hook).
  [[nodiscard]] std::function<void(Exchange&, const ClientPayloadReport&)> on_established();
  // Answers companion_hello and companion_finish and reads the answers to pair-device and pair-success.
  void install(ChatServer& server);

  [[nodiscard]] const Phone& phone() const { return phone_; }
  void set_faults(IdentityFaults faults);

  // The user scans a QR text on the phone: pair-success for the connection that was offered its reference.
  [[nodiscard]] std::expected<void, std::string> scan(Connection& connection, std::string_view qr_text);
  // The user types a code: primary_hello for the connection's waiting companion_hello.
  [[nodiscard]] std::expected<void, std::string> enter_code(Connection& connection, std::string_view code);

  // The last companion_hello of a connection: the phone digits and the reference the service gave.
  struct CodeRequest {
    std::string phone_digits;
    Bytes wrapped_companion;
    Key32 companion_noise{};
    Bytes platform_id;
    Bytes platform_display;
    Bytes ref;
  };
  [[nodiscard]] std::optional<CodeRequest> code_request(std::uint64_t connection) const;
  // Waits (at most `limit`) for a companion_hello of the connection.
  [[nodiscard]] std::optional<CodeRequest> wait_code_request(std::uint64_t connection, Millis limit) const;
  // Answers the connection's held companion_hello: its reference, or the refusal.
  [[nodiscard]] std::expected<void, std::string> answer_held_hello(Connection& connection,
                                                                   std::optional<Refusal> refusal = std::nullopt);

  [[nodiscard]] std::vector<LinkOutcome> outcomes() const;
  [[nodiscard]] std::optional<LinkOutcome> wait_outcome(std::size_t index, Millis limit) const;
  // Registration payloads seen, in order.
  [[nodiscard]] std::vector<ClientPayloadReport> registrations() const;

 private:
  explicit LinkService(Settings settings);
  struct Pending {
    std::uint64_t connection = 0;
    std::string how;
    Key32 companion_identity{};
  };
  struct CodeState {
    CodeRequest request;
    std::optional<KeyPair> primary_ephemeral;
    std::optional<Key32> companion_ephemeral;
  };
  Handled on_companion_reg(Exchange& ex, const Node& iq);
  static Node refusal_of(const Node& iq, const Refusal& refusal);
  static Node hello_answer(const Node& iq, const Bytes& ref, const std::optional<Refusal>& refusal);
  Handled on_reply(Exchange& ex, const Node& iq);
  void send_pair_success(Exchange& ex, const Key32& companion_identity, const Key32& adv_secret, std::string how);
  void record(LinkOutcome outcome);
  std::string next_id();

  Settings settings_;
  Phone phone_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t ids_ = 0;
  std::map<std::uint64_t, std::vector<std::string>> offered_;  // connection -> refs
  std::map<std::uint64_t, CodeState> codes_;
  std::map<std::uint64_t, Node> held_hellos_;  // connection -> its unanswered companion_hello
  std::map<std::string, Pending> pending_;     // pair-success id -> what it linked
  std::vector<LinkOutcome> outcomes_;
  std::vector<ClientPayloadReport> registrations_;
};

}  // namespace velmora_test::chat_server
