// Other users' devices that talk to the client through the stand-in: each peer holds real Signal state
// (the engine's public interface over in-memory stores), opens a session to an account device from its
// public bundle, and encrypts pre-key, normal and sender-key messages; the stanzas that carry them and the
// few protobuf fields of their payloads are written here, by the stand-in itself.
#pragma once

#include <cstdint>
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

  // A session to the account device `to` from its bundle; false when the bundle does not verify.
  bool open_session(const Address& to, const DeviceBundle& bundle);
  // The padded plaintext encrypted for `to`: "pkmsg" until the device answered, then "msg".
  [[nodiscard]] std::optional<EncPayload> encrypt(const Address& to, const Bytes& plaintext);
  // The peer's own sending chain in a group: its distribution message (made on first use) and messages.
  [[nodiscard]] Bytes sender_key_distribution(const std::string& group);
  [[nodiscard]] std::optional<EncPayload> group_encrypt(const std::string& group, const Bytes& plaintext);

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
[[nodiscard]] Bytes distribution_payload(std::string_view group, const Bytes& distribution,
                                         std::optional<std::string_view> text = std::nullopt);

// <message id from t type [participant]> with one <enc v="2" type> per payload and an optional
// <device-identity>.
[[nodiscard]] Node message_stanza(std::string id, const Address& from, std::optional<Address> participant,
                                  std::int64_t t, const std::vector<EncPayload>& encs,
                                  std::optional<Bytes> device_identity = std::nullopt);

}  // namespace velmora_test::chat_server
