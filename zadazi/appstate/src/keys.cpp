#include "zadazi/appstate/keys.h"

#include <platform/log/log.h>
#include <zadazi/crypto/cipher.h>
#include <zadazi/crypto/digest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "message_schema/app_state_entries.h"
#include "message_schema/sync_action.schema.h"

namespace zadazi::appstate {
namespace {

constexpr std::string_view kMutationKeysInfo = "WhatsApp Mutation Keys";

// HMAC-SHA512 over a 32-byte key; the digest library has no HMAC of this width.
class HmacSha512 {
 public:
  explicit HmacSha512(ByteView key) {
    std::array<std::uint8_t, 128> block{};
    if (key.size() > block.size()) {
      const auto hashed = crypto::sha512(key);
      std::copy(hashed.begin(), hashed.end(), block.begin());
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<std::uint8_t, 128> pad{};
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
    inner_.update(pad);
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
    outer_.update(pad);
    crypto::secure_wipe(block.data(), block.size());
    crypto::secure_wipe(pad.data(), pad.size());
  }
  void update(ByteView data) { inner_.update(data); }
  crypto::Digest64 finalize() {
    const auto inner = inner_.finalize();
    outer_.update(inner);
    return outer_.finalize();
  }

 private:
  crypto::Sha512 inner_;
  crypto::Sha512 outer_;
};

}  // namespace

MutationKeys derive_mutation_keys(ByteView key_data) {
  crypto::Secret<160> out;
  if (!crypto::hkdf_sha256_zero_salt(key_data, bytes_of(kMutationKeysInfo), out.span())) {
    platform::log::panic("hkdf expand");
  }
  const auto slice = [&](std::size_t i) { return crypto::Secret<32>(out.view().subspan(i * 32, 32)); };
  return MutationKeys{slice(0), slice(1), slice(2), slice(3), slice(4)};
}

ValueMac compute_index_mac(const crypto::Secret<32>& index_key, ByteView index) {
  return crypto::hmac_sha256(index_key.view(), index);
}

std::expected<void, AppStateError> verify_index_mac(ByteView index, ByteView expected, const MutationKeys& keys) {
  const auto computed = compute_index_mac(keys.index_key, index);
  if (expected.size() != computed.size() || !crypto::constant_time_equal(computed, expected)) {
    return std::unexpected(AppStateError::Kind::MismatchingIndexMAC);
  }
  return {};
}

ValueMac compute_value_mac(SyncdOperation operation, ByteView iv_and_ciphertext, ByteView key_id,
                           const crypto::Secret<32>& value_mac_key) {
  HmacSha512 mac(value_mac_key.view());
  const std::uint8_t op = static_cast<std::uint8_t>(static_cast<std::int32_t>(operation) + 1);
  mac.update(ByteView(&op, 1));
  mac.update(key_id);
  mac.update(iv_and_ciphertext);
  std::array<std::uint8_t, 8> trailer{};
  trailer[7] = static_cast<std::uint8_t>((key_id.size() + 1) & 0xFF);
  mac.update(trailer);
  const auto full = mac.finalize();
  ValueMac out{};
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

ByteView trailing_value_mac(ByteView blob) noexcept { return blob.size() < 32 ? blob : blob.last(32); }

EncodedMutation encode_mutation(SyncdOperation operation, ByteView index, const message_schema::SyncActionValue& value,
                                const MutationKeys& keys, ByteView key_id, std::span<const std::uint8_t, 16> iv,
                                std::int32_t version) {
  const auto plaintext = message_schema::encode_sync_action_payload(index, value, version);
  std::vector<std::uint8_t> blob;
  blob.reserve(plaintext.size() / 16 * 16 + 64);
  blob.insert(blob.end(), iv.begin(), iv.end());
  if (!crypto::aes256_cbc_encrypt(plaintext, keys.value_encryption_key.view(), iv, blob)) {
    platform::log::panic("AES encryption should not fail with valid 32-byte key and 16-byte IV");
  }
  const auto value_mac = compute_value_mac(operation, blob, key_id, keys.value_mac_key);
  blob.insert(blob.end(), value_mac.begin(), value_mac.end());
  const auto index_mac = compute_index_mac(keys.index_key, index);

  EncodedMutation out;
  out.mutation.operation = static_cast<std::int32_t>(operation);
  auto& record = out.mutation.record.emplace();
  record.index.emplace().blob = std::string(index_mac.begin(), index_mac.end());
  record.value.emplace().blob = std::string(blob.begin(), blob.end());
  record.key_id.emplace().id = std::string(key_id.begin(), key_id.end());
  out.value_mac = value_mac;
  return out;
}

std::vector<std::string> parse_index(std::string_view json) {
  std::vector<std::string> out;
  const auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return out;
  out.reserve(parsed.size());
  for (const auto& element : parsed) {
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::expected<DecodedRecord, AppStateError> decode_mutation_record(SyncdOperation operation,
                                                                   const message_schema::SyncdRecord& record,
                                                                   const MutationKeys& keys, ByteView key_id,
                                                                   bool validate_macs) {
  using Kind = AppStateError::Kind;
  const auto& value = record.value.value_or_default();
  if (!value.blob) return std::unexpected(Kind::MissingValueBlob);
  const ByteView blob = bytes_of(*value.blob);
  if (blob.size() < 48) return std::unexpected(Kind::ValueBlobTooShort);
  const ByteView authenticated = blob.first(blob.size() - 32);
  const ByteView stated_mac = blob.last(32);
  if (validate_macs) {
    const auto computed = compute_value_mac(operation, authenticated, key_id, keys.value_mac_key);
    if (!crypto::constant_time_equal(computed, stated_mac)) return std::unexpected(Kind::MismatchingContentMAC);
  }
  const ByteView ciphertext = authenticated.subspan(16);
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::unexpected(Kind::DecryptionFailed);
  std::vector<std::uint8_t> plaintext;
  if (!crypto::aes256_cbc_decrypt(ciphertext, keys.value_encryption_key.view(), authenticated.first(16), plaintext)) {
    return std::unexpected(Kind::DecryptionFailed);
  }
  auto payload = message_schema::decode_sync_action_payload(plaintext);
  crypto::secure_wipe(plaintext.data(), plaintext.size());
  if (!payload) return std::unexpected(Kind::DecodeFailed);
  const auto& index_blob = record.index.value_or_default().blob;
  const std::string_view index_bytes = payload->index ? std::string_view(*payload->index) : std::string_view();
  if (validate_macs) {
    if (!index_blob) return std::unexpected(Kind::MissingIndexMAC);
    if (auto ok = verify_index_mac(bytes_of(index_bytes), bytes_of(*index_blob), keys); !ok) {
      return std::unexpected(ok.error());
    }
  }
  DecodedRecord out;
  out.mutation.index = parse_index(index_bytes);
  if (!index_blob) return std::unexpected(Kind::MissingIndexMAC);
  out.index_mac = *index_blob;
  out.mutation.value = std::move(payload->value);
  out.mutation.operation = operation;
  std::copy(stated_mac.begin(), stated_mac.end(), out.value_mac.begin());
  return out;
}

std::expected<SharedMutationKeys, AppStateError> lookup_mutation_keys(const MutationKeyMap& keys,
                                                                      std::string_view key_id) {
  const auto found = keys.find(key_id);
  if (found == keys.end() || !found->second) return std::unexpected(AppStateError::Kind::KeyNotFound);
  return found->second;
}

std::vector<std::string> collect_key_ids(const message_schema::SyncdSnapshot* snapshot,
                                         std::span<const message_schema::SyncdPatch> patches) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  const auto add = [&](const message_schema::Box<message_schema::KeyId>& key_id) {
    if (!key_id || !key_id->id) return;
    if (seen.insert(*key_id->id).second) out.push_back(*key_id->id);
  };
  if (snapshot) {
    add(snapshot->key_id);
    for (const auto& record : snapshot->records) add(record.key_id);
  }
  for (const auto& patch : patches) {
    add(patch.key_id);
    for (const auto& mutation : patch.mutations) {
      if (mutation.record) add(mutation.record->key_id);
    }
  }
  return out;
}

}  // namespace zadazi::appstate
