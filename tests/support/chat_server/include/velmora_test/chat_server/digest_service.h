// The service's digest of the key bundle it holds for the account (<iq type=get xmlns=encrypt><digest/>):
// 404 while the pre-key service has no upload, else the registration id, identity, signed pre-key, the ids
// of the last upload's keys and the SHA-1 over identity, signed key, signature and each one-time key, as
// uploaded. Counts the queries. Install after the pre-key service; thread-safe.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <memory>

#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/prekey_service.h"
#include "velmora_test/chat_server/script.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

class DigestService : public std::enable_shared_from_this<DigestService> {
 public:
  explicit DigestService(std::shared_ptr<PreKeyService> keys) : keys_(std::move(keys)) {}

  [[nodiscard]] int queries() const { return queries_.load(); }

  void install(ChatServer& server) {
    std::weak_ptr<DigestService> self = weak_from_this();
    server.add_handler(match_iq("get", "encrypt"), [self](Exchange& x, const Node& request) {
      auto service = self.lock();
      if (!service || request.child("digest") == nullptr) return Handled::PassOn;
      ++service->queries_;
      x.send(service->answer(request));
      return Handled::Consumed;
    });
  }

 private:
  static Bytes be32(std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  }

  [[nodiscard]] Node answer(const Node& request) const {
    const auto uploads = keys_->uploads();
    if (uploads.empty()) return iq_error(request, 404, "item-not-found");
    const auto& u = uploads.back();
    Bytes hashed;
    hashed.insert(hashed.end(), u.identity.begin(), u.identity.end());
    hashed.insert(hashed.end(), u.signed_key.begin(), u.signed_key.end());
    hashed.insert(hashed.end(), u.signature.begin(), u.signature.end());
    Node::Children ids;
    for (const auto& [id, key] : u.keys) {
      hashed.insert(hashed.end(), key.begin(), key.end());
      ids.push_back(Node("id", {}, be32(id)));
    }
    Bytes digest(20);
    unsigned int length = 0;
    (void)EVP_Digest(hashed.data(), hashed.size(), digest.data(), &length, EVP_sha1(), nullptr);
    Node skey("skey", {},
              Node::Children{Node("id", {}, be32(u.signed_id)), Node("value", {}, Bytes(u.signed_key.begin(), u.signed_key.end())),
                             Node("signature", {}, u.signature)});
    return iq_result(request, Node::Children{Node(
                                  "digest", {},
                                  Node::Children{Node("registration", {}, be32(u.registration_id)),
                                                 Node("identity", {}, Bytes(u.identity.begin(), u.identity.end())),
                                                 std::move(skey), Node("list", {}, std::move(ids)), Node("hash", {}, digest)})});
  }

  std::shared_ptr<PreKeyService> keys_;
  std::atomic<int> queries_{0};
};

}  // namespace velmora_test::chat_server
