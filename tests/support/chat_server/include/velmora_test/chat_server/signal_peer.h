// Other users' devices that talk to the client through the stand-in: each peer holds real Signal state
// (the engine's public interface over in-memory stores), opens a session to an account device from its
// public bundle, and encrypts pre-key, normal and sender-key messages; the stanzas that carry them and the
// few protobuf fields of their payloads are written here, by the stand-in itself.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_test/chat_server/crypto.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

// What the service hands out of an account device: its public keys.
struct DeviceBundle {
  std::uint32_t registration_id = 0;
  std::uint32_t device_id = 0;
  Key32 identity{};
  std::uint32_t signed_id = 0;
  Key32 signed_key{};
  Bytes signature;
  std::optional<std::pair<std::uint32_t, Key32>> one_time;
};

// The bundle of a client's stored device row (registration id, identity, signed pre-key and its
// signature), as a pre-key fetch would hand it out; a template so the stand-in needs no client library.
template <class DeviceRow>
[[nodiscard]] DeviceBundle bundle_of(const DeviceRow& row, std::uint32_t device_id) {
  DeviceBundle out;
  out.registration_id = row.registration_id;
  out.device_id = device_id;
  out.identity = row.identity_key.public_key;
  out.signed_id = row.signed_pre_key_id;
  out.signed_key = row.signed_pre_key.public_key;
  out.signature.assign(row.signed_pre_key_signature.begin(), row.signed_pre_key_signature.end());
  return out;
}

struct EncPayload {
  std::string type;  // "pkmsg", "msg" or "skmsg"
  Bytes bytes;
};

class SignalPeer {
 public:
  // `device`: the peer's own address (user, server, device).
  SignalPeer(Address device, std::uint64_t seed);
  ~SignalPeer();
  SignalPeer(SignalPeer&&) noexcept;
  SignalPeer& operator=(SignalPeer&&) noexcept;

  [[nodiscard]] const Address& address() const noexcept { return address_; }
  [[nodiscard]] Key32 identity_public() const;
  [[nodiscard]] KeyPair identity_pair() const;

  // A session to the account device `to` from its bundle; false when the bundle does not verify.
  bool open_session(const Address& to, const DeviceBundle& bundle);
  // The padded plaintext encrypted for `to`: "pkmsg" until the device answered, then "msg".
  [[nodiscard]] std::optional<EncPayload> encrypt(const Address& to, const Bytes& plaintext);
  // The peer's own sending chain in a group: its distribution message (made on first use) and messages.
  [[nodiscard]] Bytes sender_key_distribution(const std::string& group);
  [[nodiscard]] std::optional<EncPayload> group_encrypt(const std::string& group, const Bytes& plaintext);

  // A primary's signed key-index list (raw id, time, current index, valid indexes), signed with its identity.
  [[nodiscard]] Bytes signed_key_index_list(std::uint32_t raw_id, std::uint32_t current_index,
                                            const std::vector<std::uint32_t>& valid_indexes) const;

  // The receiving side. The bundle the service hands out for this device (a fresh one-time key each time).
  [[nodiscard]] DeviceBundle public_bundle();
  // A pairwise copy from `from`: the padded plaintext, or why it did not decrypt.
  [[nodiscard]] std::expected<Bytes, std::string> decrypt(const Address& from, const EncPayload& enc);
  // Installs the sender's chain for `group` from its distribution message.
  [[nodiscard]] std::expected<void, std::string> apply_distribution(const std::string& group, const Address& from,
                                                                    const Bytes& distribution);
  [[nodiscard]] std::expected<Bytes, std::string> group_decrypt(const std::string& group, const Address& from,
                                                                const Bytes& skmsg);

 private:
  struct State;
  Address address_;
  std::unique_ptr<State> state_;
};

// The service's padding: n bytes of value n, n from 1 to 16 by the text's length.
[[nodiscard]] Bytes pad_plaintext(Bytes plaintext);
// `Message` payloads: a text (field 1), a sender-key distribution (field 2: group id, distribution bytes),
// both together, and any bytes that are no message.
[[nodiscard]] Bytes text_payload(std::string_view text);
// A text whose message context (field 35) carries a message secret (its field 3).
[[nodiscard]] Bytes text_with_secret_payload(std::string_view text, const Bytes& secret);
// A control message (field 12) of type 6 sharing one app-state key: its id, 32 bytes of key data, a
// fingerprint record and a time.
[[nodiscard]] Bytes app_state_key_share_payload(const Bytes& key_id, const Bytes& key_data, std::uint64_t timestamp);
[[nodiscard]] Bytes distribution_payload(std::string_view group, const Bytes& distribution,
                                         std::optional<std::string_view> text = std::nullopt);

// The account's own devices' control messages (field 12): a key request for the ids (type 7), a LID
// migration mapping sync of (phone number, LID) pairs, and a history-sync notification of a type.
[[nodiscard]] Bytes key_request_payload(const std::vector<Bytes>& key_ids);
[[nodiscard]] Bytes lid_mapping_payload(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pn_lid);
[[nodiscard]] Bytes history_sync_payload(std::uint32_t sync_type);
// A bot's reply sealed under the prompt's message secret: the "msmsg" payload (IV and ciphertext) for the
// reply `id`, the prompt's sender and the bot, both as user and server text.
[[nodiscard]] Bytes bot_reply_payload(const Bytes& secret, std::string_view text, std::string_view id,
                                      std::string_view target_sender, std::string_view author);

// A reaction sealed under the target message's secret (Message field 56): the target's key (chat address
// and id, not from me) and the payload, keyed to the target's sender and the author (user and server text).
[[nodiscard]] Bytes sealed_reaction_payload(const Bytes& secret, std::string_view emoji, std::string_view target_chat,
                                            std::string_view target_id, std::string_view target_sender,
                                            std::string_view author);

// <message id from t type [participant]> with one <enc v="2" type> per payload and an optional
// <device-identity>.
[[nodiscard]] Node message_stanza(std::string id, const Address& from, std::optional<Address> participant,
                                  std::int64_t t, const std::vector<EncPayload>& encs,
                                  std::optional<Bytes> device_identity = std::nullopt);

}  // namespace velmora_test::chat_server
