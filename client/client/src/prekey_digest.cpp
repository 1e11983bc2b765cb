#include "orvalis/client/prekey_digest.h"

#include <fmt/format.h>

#include <orvalis/pair/prekey_upload.h>
#include <zadazi/prekeys/prekey_upload.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/prekeys_state.h"
#include "orvalis/client/client.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/persistence/persistence_manager.h"
#include "platform/log/log.h"
#include "zadazi/crypto/sha1.h"
#include "zadazi/iq/info_query.h"

namespace orvalis::client {

namespace {

using zadazi::binary::Node;
using zadazi::runtime::Task;

constexpr std::string_view kLog = "orvalis::prekeys";

const Node* child(const Node& node, std::string_view tag) { return node.child_by_tag(tag); }

// Up to the first four bytes, right-aligned, big-endian; content that is not bytes reads 0.
std::uint32_t number_of(const Node& node) {
  const auto* bytes = node.bytes();
  if (bytes == nullptr) return 0;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes->size(), 4); ++i) value = (value << 8) | (*bytes)[i];
  return value;
}

std::vector<std::uint8_t> bytes_of(const Node* node) {
  if (node == nullptr || node->bytes() == nullptr) return {};
  return *node->bytes();
}

std::expected<std::vector<std::uint8_t>, std::string> required_bytes(const Node& digest, std::string_view tag) {
  const Node* c = child(digest, tag);
  if (c == nullptr) return std::unexpected(fmt::format("<{}> child not found", tag));
  if (c->bytes() == nullptr || c->bytes()->empty()) return std::unexpected(fmt::format("missing or empty bytes in <{}>", tag));
  return *c->bytes();
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool reports_failures(const Client& client) {
  const auto bits = client.lifecycle().snapshot();
  return (bits & snapshot_bit::Driven) != 0 && (bits & snapshot_bit::ExpectedDisconnect) == 0;
}

// A varint at `at`, moving it past; none when the record ends inside it.
std::optional<std::uint64_t> varint(std::span<const std::uint8_t> data, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64 && at < data.size(); shift += 7) {
    const auto b = data[at++];
    value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Everything the check compares, read once the digest reply is in.
Task<std::expected<void, std::string>> compare(Client& client, const PreKeyDigest& digest) {
  const auto snapshot = client.persistence().device_snapshot();
  const auto& row = snapshot->row;
  if (digest.registration_id != row.registration_id) {
    platform::log::warn(kLog, "digestKey: registration ID mismatch (server={}, local={}), skipping",
                        digest.registration_id, row.registration_id);
    co_return std::expected<void, std::string>{};
  }
  auto store = key_store(client);
  if (!store) co_return std::expected<void, std::string>{};
  auto loaded = co_await store->load_prekeys_batch(digest.ids);
  if (!loaded) {
    platform::log::warn(kLog, "digestKey: failed to batch-load prekeys: {}, skipping", loaded.error().message());
    co_return std::expected<void, std::string>{};
  }
  std::unordered_map<std::uint32_t, const store::PreKeyEntry*> by_id;
  for (const auto& entry : *loaded) by_id.emplace(entry.id, &entry);
  const std::set<std::uint32_t> distinct(digest.ids.begin(), digest.ids.end());
  if (distinct.size() > by_id.size()) {
    platform::log::warn(kLog, "digestKey: missing {} local prekeys, skipping", distinct.size() - by_id.size());
    co_return std::expected<void, std::string>{};
  }
  zadazi::crypto::Sha1 hash;
  hash.update(row.identity_key.public_key);
  hash.update(row.signed_pre_key.public_key);
  hash.update(row.signed_pre_key_signature);
  for (const auto id : digest.ids) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) {
      platform::log::warn(kLog, "digestKey: missing local prekey {}, skipping", id);
      co_return std::expected<void, std::string>{};
    }
    const auto key = prekey_record_public_key(it->second->record.span());
    if (!key) {
      platform::log::warn(kLog, "digestKey: prekey {} has no public key, skipping", id);
      co_return std::expected<void, std::string>{};
    }
    hash.update(*key);
  }
  const auto local = hash.finalize();
  if (std::equal(local.begin(), local.end(), digest.hash.begin(), digest.hash.end())) {
    platform::log::debug(kLog, "digestKey: key bundle validation successful");
  } else {
    platform::log::warn(kLog, "digestKey: hash mismatch (server={}, local={}), skipping", hex(digest.hash), hex(local));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<PreKeyDigest, std::string> parse_prekey_digest_response(const Node& reply) {
  const Node* digest = child(reply, "digest");
  if (digest == nullptr) return std::unexpected(std::string("missing <digest> child in response"));
  if (digest->children() == nullptr) return std::unexpected(std::string("<registration> child not found"));
  PreKeyDigest out;
  const Node* registration = child(*digest, "registration");
  if (registration == nullptr) return std::unexpected(std::string("<registration> child not found"));
  out.registration_id = number_of(*registration);
  auto identity = required_bytes(*digest, "identity");
  if (!identity) return std::unexpected(std::move(identity.error()));
  out.identity = std::move(*identity);
  if (const Node* skey = child(*digest, "skey")) {
    if (const Node* id = child(*skey, "id")) out.signed_id = number_of(*id);
    out.signed_value = bytes_of(child(*skey, "value"));
    out.signed_signature = bytes_of(child(*skey, "signature"));
  }
  if (const Node* list = child(*digest, "list"); list != nullptr && list->children() != nullptr)
    for (const auto& c : *list->children()) out.ids.push_back(number_of(c));
  auto hash = required_bytes(*digest, "hash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  out.hash = std::move(*hash);
  return out;
}

std::optional<std::span<const std::uint8_t>> prekey_record_public_key(std::span<const std::uint8_t> record) {
  std::optional<std::span<const std::uint8_t>> found;
  std::size_t at = 0;
  while (at < record.size()) {
    const auto key = varint(record, at);
    if (!key) return std::nullopt;
    const auto field = *key >> 3;
    switch (*key & 7) {
      case 0:
        if (!varint(record, at)) return std::nullopt;
        break;
      case 1:
        if (record.size() - at < 8) return std::nullopt;
        at += 8;
        break;
      case 2: {
        const auto length = varint(record, at);
        if (!length || *length > record.size() - at) return std::nullopt;
        if (field == 2) found = record.subspan(at, static_cast<std::size_t>(*length));
        at += static_cast<std::size_t>(*length);
        break;
      }
      case 5:
        if (record.size() - at < 4) return std::nullopt;
        at += 4;
        break;
      default:
        return std::nullopt;
    }
  }
  return found;
}

Task<std::expected<void, std::string>> check_prekey_digest(Client& client) {
  auto& state = prekeys_state(client);
  auto guard = co_await state.prekey_lock.lock();
  auto query = zadazi::iq::InfoQuery::new_get("encrypt", zadazi::iq::server_address(),
                                              std::vector<Node>{zadazi::binary::NodeBuilder("digest").build()});
  query.id = client.generate_request_id();
  auto reply = co_await send_iq(client, std::move(query));
  if (!reply) {
    const auto& error = reply.error();
    const auto* server = error.server_error();
    if (server != nullptr && server->code == 404) {
      platform::log::warn(kLog, "digestKey: no record found for current user, re-uploading");
      auto uploaded = co_await upload_pre_keys_forced(client);
      if (!uploaded) co_return std::unexpected(uploaded.error().message());
      co_return std::expected<void, std::string>{};
    }
    if (server != nullptr && server->code == 406) {
      platform::log::warn(kLog, "digestKey: malformed request");
    } else if (server != nullptr && server->code == 503) {
      platform::log::warn(kLog, "digestKey: service unavailable");
    } else if (error.kind() == IqError::Kind::ParseError) {
      platform::log::debug(kLog, "digestKey: unparseable digest response ({}), skipping", error.message());
    } else if (reports_failures(client)) {
      platform::log::warn(kLog, "digestKey: server error: {}", error.debug_string());
    }
    co_return std::expected<void, std::string>{};
  }
  auto digest = parse_prekey_digest_response(**reply);
  if (!digest) {
    platform::log::debug(kLog, "digestKey: unparseable digest response ({}), skipping", digest.error());
    co_return std::expected<void, std::string>{};
  }
  co_return co_await compare(client, *digest);
}

}  // namespace orvalis::client
