// A frame body read as a message stanza, classified, and every enc child's bytes taken through the plaintext
// steps (unpadding and decoding) as if they had decrypted to themselves: nothing may crash or fail hard.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvalis/receive/plaintext.h"
#include "orvalis/receive/prepared_message.h"
#include "zadazi/binary/decoder.h"

namespace {

const zadazi::binary::Jid kOwnPn("15551230000", zadazi::binary::JidServer::Pn, 0, 7);
const std::optional<zadazi::binary::Jid> kOwnLid = zadazi::binary::Jid("90001", zadazi::binary::JidServer::Lid);

void take(const orvalis::receive::EncNode& node) {
  auto unpadded = orvalis::receive::unpad_plaintext(node.ciphertext.span(), node.type);
  if (unpadded) (void)orvalis::receive::decode_plaintext(*unpadded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ref = zadazi::binary::unmarshal_node(std::span<const std::uint8_t>(data, size));
  if (!ref) return 0;
  const zadazi::binary::Node node = ref->to_owned();
  auto classified = orvalis::receive::classify_message(node, kOwnPn, kOwnLid);
  if (const auto* prepared = std::get_if<orvalis::receive::PreparedMessage>(&classified)) {
    for (const auto& n : prepared->session_nodes) take(n);
    for (const auto& n : prepared->group_nodes) take(n);
    for (const auto& n : prepared->secret_nodes) take(n);
  }
  return 0;
}
