// A frame body read as a message stanza, classified, and every enc child's bytes taken through the plaintext
// steps (unpadding and decoding) as if they had decrypted to themselves; "msmsg" children and the decoded
// messages' secret-encrypted follow-ups go through the secret lookups against a store that holds one
// secret for everything: nothing may crash or fail hard.
#include <zadazi/runtime/test_runtime.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvalis/receive/plaintext.h"
#include "orvalis/receive/prepared_message.h"
#include "orvalis/receive/secret_messages.h"
#include "zadazi/binary/decoder.h"

namespace {

using zadazi::runtime::Task;

const zadazi::binary::Jid kOwnPn("15551230000", zadazi::binary::JidServer::Pn, 0, 7);
const std::optional<zadazi::binary::Jid> kOwnLid = zadazi::binary::Jid("90001", zadazi::binary::JidServer::Lid);

// Every lookup finds the same secret, so that the payloads reach the ciphers.
class FixedStore final : public orvalis::receive::SecretSources {
 public:
  std::optional<orvalis::receive::FoundSecret> buffered(std::string_view, std::string_view,
                                                        std::string_view) const override {
    return std::nullopt;
  }
  Task<orvalis::store::StoreResult<std::optional<orvalis::receive::FoundSecret>>> stored(std::string, std::string,
                                                                                         std::string) override {
    co_return orvalis::receive::FoundSecret{secret(), 1'700'000'000};
  }
  Task<orvalis::store::StoreResult<std::optional<zadazi::binary::Jid>>> alternate(zadazi::binary::Jid) override {
    co_return std::nullopt;
  }
  Task<std::optional<orvalis::store::MessageSecret>> original(zadazi::binary::Jid, zadazi::binary::Jid,
                                                              std::string) override {
    co_return std::nullopt;
  }
  static orvalis::store::MessageSecret secret() {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x42);
    return orvalis::store::MessageSecret(std::span<const std::uint8_t, 32>(bytes));
  }
};

void take(zadazi::runtime::TestRuntime& rt, FixedStore& store, const zadazi::stanza::MessageInfo& info,
          const orvalis::receive::EncNode& node) {
  const orvalis::receive::OwnAddresses own{kOwnPn, kOwnLid};
  if (node.type == orvalis::receive::EncType::MsMsg) {
    (void)rt.run(orvalis::receive::open_secret_node(store, info, node.ciphertext.span(), own));
  }
  auto unpadded = orvalis::receive::unpad_plaintext(node.ciphertext.span(), node.type);
  if (!unpadded) return;
  auto decoded = orvalis::receive::decode_plaintext(*unpadded);
  if (!decoded) return;
  (void)rt.run(orvalis::receive::handle_secret_encrypted_message(store, decoded->message, info, own,
                                                                 orvalis::receive::SecretSettings{}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ref = zadazi::binary::unmarshal_node(std::span<const std::uint8_t>(data, size));
  if (!ref) return 0;
  const zadazi::binary::Node node = ref->to_owned();
  auto classified = orvalis::receive::classify_message(node, kOwnPn, kOwnLid);
  if (const auto* prepared = std::get_if<orvalis::receive::PreparedMessage>(&classified)) {
    zadazi::runtime::TestRuntime rt;
    FixedStore store;
    for (const auto& n : prepared->session_nodes) take(rt, store, *prepared->info, n);
    for (const auto& n : prepared->group_nodes) take(rt, store, *prepared->info, n);
    for (const auto& n : prepared->secret_nodes) take(rt, store, *prepared->info, n);
  }
  return 0;
}
