// The peers' side of an outgoing message: every <participants>/<to> copy decrypted by the device it names,
// its padding checked and the few payload fields the checks need read by the stand-in itself; a group
// message read as each member device reads it (distribution copy first, then the sender-key message); and
// the participant hash as the service computes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora_test/chat_server/signal_peer.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

struct DeliveredCopy {
  Address device;
  std::string type;                               // "pkmsg" or "msg"
  std::optional<std::string> error;               // why the copy could not be read
  std::uint8_t padding = 0;                       // 1 to 16
  std::optional<std::string> text;                // Message field 1
  std::optional<std::string> sent_to;             // the device-sent envelope's destination (field 31.1)
  std::optional<std::string> envelope_text;       // the enveloped message's field 1 (field 31.2)
  bool envelope_has_context = false;              // the enveloped message carries field 35 itself
  std::optional<Bytes> secret;                    // the message secret (field 35.3)
  std::optional<std::string> distribution_group;  // field 2.1
  std::optional<Bytes> distribution;              // field 2.2
  Bytes payload;                                  // the whole plaintext, padding taken off
};

using PeerDirectory = std::map<std::string, SignalPeer*>;  // by device address text

// One entry per <to>, in stanza order; a <to> whose device has no peer is reported with an error.
[[nodiscard]] std::vector<DeliveredCopy> read_copies(const Node& stanza, const Address& sender,
                                                     const PeerDirectory& peers);

struct GroupRead {
  Address device;
  std::optional<std::string> text;
  std::optional<std::string> error;
};
// Every peer of `members` applies its distribution copy (when the stanza carries one) and reads the skmsg.
[[nodiscard]] std::vector<GroupRead> read_group_message(const Node& stanza, const std::string& group,
                                                        const Address& sender, const PeerDirectory& members);

// "2:" and the Base64 of the first 6 bytes of SHA-256 over the sorted "user.0:device@server" texts.
[[nodiscard]] std::string participant_hash(const std::vector<Address>& devices);

}  // namespace velmora_test::chat_server
