#include "velmora_test/chat_server/app_state_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <stdexcept>

#include "velmora_test/chat_server/chat_server.h"

namespace velmora_test::chat_server {
namespace {

// --- a small protobuf writer: the few messages the phone writes ---
void varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void field_varint(Bytes& out, int field, std::uint64_t v) {
  varint(out, static_cast<std::uint64_t>(field) << 3);
  varint(out, v);
}
void field_bytes(Bytes& out, int field, std::span<const std::uint8_t> b) {
  varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
Bytes message(int field, const Bytes& inner) {
  Bytes out;
  field_bytes(out, field, inner);
  return out;
}

// --- the phone's cryptography, over OpenSSL ---
Bytes hkdf(std::span<const std::uint8_t> ikm, std::string_view info, std::size_t n) {
  Bytes out(n);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  const std::uint8_t zero_salt[32] = {};
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, zero_salt, sizeof zero_salt) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                              static_cast<int>(info.size())) > 0 &&
                  EVP_PKEY_derive(ctx, out.data(), &n) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("stand-in hkdf failed");
  return out;
}
Bytes hmac(const EVP_MD* md, std::span<const std::uint8_t> key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}
Bytes aes_cbc(std::span<const std::uint8_t, 32> key, const Bytes& iv, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int n1 = 0;
  int n2 = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) > 0 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size())) > 0 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) > 0;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("stand-in aes failed");
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}
void lanes(std::array<std::uint8_t, 128>& hash, const Bytes& value_mac, bool add) {
  const auto term = hkdf(value_mac, "WhatsApp Patch Integrity", 128);
  for (int i = 0; i < 64; ++i) {
    const unsigned a = hash[2 * i] | (hash[2 * i + 1] << 8);
    const unsigned b = term[2 * i] | (term[2 * i + 1] << 8);
    const unsigned r = (add ? a + b : a - b) & 0xffff;
    hash[2 * i] = static_cast<std::uint8_t>(r);
    hash[2 * i + 1] = static_cast<std::uint8_t>(r >> 8);
  }
}
Bytes version_field(std::uint64_t v) {
  Bytes out(8, 0);
  for (int i = 0; i < 4; ++i) out[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
void append(Bytes& to, std::span<const std::uint8_t> from) { to.insert(to.end(), from.begin(), from.end()); }

std::optional<Bytes> aes_cbc_decrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> iv,
                                     std::span<const std::uint8_t> cipher) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(cipher.size() + 16);
  int n1 = 0;
  int n2 = 0;
  const bool ok = ctx && iv.size() == 16 &&
                  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) > 0 &&
                  EVP_DecryptUpdate(ctx, out.data(), &n1, cipher.data(), static_cast<int>(cipher.size())) > 0 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) > 0;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// --- a small protobuf reader: the fields of one message, varints and length-delimited ones only ---
struct Field {
  std::uint64_t number = 0;
  std::uint64_t varint = 0;
  Bytes bytes;
  bool delimited = false;
};
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
    const auto b = in[at++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}
std::optional<std::vector<Field>> read_fields(std::span<const std::uint8_t> in) {
  std::vector<Field> out;
  std::size_t at = 0;
  while (at < in.size()) {
    const auto key = read_varint(in, at);
    if (!key) return std::nullopt;
    Field f;
    f.number = *key >> 3;
    switch (*key & 7) {
      case 0: {
        const auto v = read_varint(in, at);
        if (!v) return std::nullopt;
        f.varint = *v;
        break;
      }
      case 2: {
        const auto n = read_varint(in, at);
        if (!n || *n > in.size() - at) return std::nullopt;
        f.bytes.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + *n));
        f.delimited = true;
        at += *n;
        break;
      }
      default:
        return std::nullopt;
    }
    out.push_back(std::move(f));
  }
  return out;
}
const Field* first(const std::vector<Field>& fields, std::uint64_t number) {
  for (const auto& f : fields)
    if (f.number == number) return &f;
  return nullptr;
}
// The bytes of field 1 inside the message held in field `number` (an index, value or key id record).
std::optional<Bytes> inner_blob(const std::vector<Field>& fields, std::uint64_t number) {
  const auto* outer = first(fields, number);
  if (!outer || !outer->delimited) return std::nullopt;
  const auto inner = read_fields(outer->bytes);
  if (!inner) return std::nullopt;
  const auto* blob = first(*inner, 1);
  if (!blob || !blob->delimited) return std::nullopt;
  return blob->bytes;
}
Bytes value_mac_of(const Key32& value_mac_key, bool remove, const Bytes& key_id, std::span<const std::uint8_t> blob) {
  Bytes mac_input{static_cast<std::uint8_t>(remove ? 2 : 1)};
  append(mac_input, key_id);
  append(mac_input, blob);
  Bytes trailer(8, 0);
  trailer[7] = static_cast<std::uint8_t>((key_id.size() + 1) & 0xff);
  append(mac_input, trailer);
  auto mac = hmac(EVP_sha512(), value_mac_key, mac_input);
  mac.resize(32);
  return mac;
}

}  // namespace

namespace {
// A SyncActionValue of timestamp `ts` whose action in `field` holds one flag.
Bytes flag_action(int field, bool flag, std::int64_t ts) {
  Bytes out;
  field_varint(out, 1, static_cast<std::uint64_t>(ts));
  Bytes action;
  field_varint(action, 1, flag);
  field_bytes(out, field, action);
  return out;
}
// A SyncActionValue whose action in `field` holds one text as its field 1.
Bytes text_action(int field, const std::string& text) {
  Bytes out;
  Bytes action;
  field_bytes(action, 1, to_bytes(text));
  field_bytes(out, field, action);
  return out;
}
}  // namespace

namespace sync_value {
Bytes pin(bool pinned, std::int64_t ts) { return flag_action(5, pinned, ts); }
Bytes archive(bool archived, std::int64_t ts) { return flag_action(17, archived, ts); }
Bytes mute(bool muted, std::int64_t end_ms, std::int64_t ts) {
  Bytes out;
  field_varint(out, 1, static_cast<std::uint64_t>(ts));
  Bytes action;
  field_varint(action, 1, muted);
  field_varint(action, 2, static_cast<std::uint64_t>(end_ms));
  field_bytes(out, 4, action);
  return out;
}
Bytes push_name(const std::string& name) { return text_action(7, name); }
Bytes pn_for_lid_chat(const std::string& pn_jid) { return text_action(37, pn_jid); }
Bytes status_privacy(int mode, const std::vector<std::string>& jids) {
  Bytes out;
  Bytes action;
  field_varint(action, 1, static_cast<std::uint64_t>(mode));
  for (const auto& j : jids) field_bytes(action, 2, to_bytes(j));
  field_bytes(out, 44, action);
  return out;
}
}  // namespace sync_value

AppStateService::AppStateService(Bytes key_id, Key32 key_data) : key_id_(std::move(key_id)), key_data_(key_data) {
  const auto expanded = hkdf(key_data_, "WhatsApp Mutation Keys", 160);
  for (int i = 0; i < 5; ++i) std::copy_n(expanded.begin() + 32 * i, 32, keys_[i].begin());
}

void AppStateService::add_patch(const std::string& name, const std::vector<PhoneMutation>& mutations) {
  std::lock_guard lock(mutex_);
  auto& c = collections_[name];
  const auto& [index_key, enc_key, value_mac_key, snapshot_mac_key, patch_mac_key] = keys_;
  Bytes patch_mutations;
  Bytes mutation_list;  // the same mutations as a SyncdMutations message (field 1)
  std::vector<Bytes> value_macs;
  for (const auto& m : mutations) {
    const auto index = to_bytes(m.index_json);
    Bytes plain;
    field_bytes(plain, 1, index);
    field_bytes(plain, 2, m.value);
    field_bytes(plain, 3, {});
    field_varint(plain, 4, 2);
    const auto iv = random_bytes(16);
    Bytes blob = iv;
    append(blob, aes_cbc(enc_key, iv, plain));
    const auto value_mac = value_mac_of(value_mac_key, m.remove, key_id_, blob);
    append(blob, value_mac);
    const auto index_mac = hmac(EVP_sha256(), index_key, index);

    if (auto old = c.values.find(index_mac); old != c.values.end()) {
      lanes(c.hash, old->second, false);
      c.values.erase(old);
      c.plain.erase(index_mac);
    }
    if (!m.remove) {
      lanes(c.hash, value_mac, true);
      c.values[index_mac] = value_mac;
      c.plain[index_mac] = {m.index_json, m.value};
    }
    value_macs.push_back(value_mac);

    Bytes record;
    append(record, message(1, message(1, index_mac)));
    append(record, message(2, message(1, blob)));
    append(record, message(3, message(1, key_id_)));
    Bytes mutation;
    field_varint(mutation, 1, m.remove ? 1 : 0);
    field_bytes(mutation, 2, record);
    field_bytes(patch_mutations, 2, mutation);
    field_bytes(mutation_list, 1, mutation);
  }
  const std::uint64_t version = ++c.version;
  Bytes snapshot_input(c.hash.begin(), c.hash.end());
  append(snapshot_input, version_field(version));
  append(snapshot_input, to_bytes(name));
  const auto snapshot_mac = hmac(EVP_sha256(), snapshot_mac_key, snapshot_input);
  Bytes patch_input = snapshot_mac;
  for (const auto& v : value_macs) append(patch_input, v);
  append(patch_input, version_field(version));
  append(patch_input, to_bytes(name));
  auto patch_mac = hmac(EVP_sha256(), patch_mac_key, patch_input);
  if (spoil_patch_mac_) {
    patch_mac[0] ^= 1;
    spoil_patch_mac_ = false;
  }
  Bytes patch;
  Bytes version_message;
  field_varint(version_message, 1, version);
  field_bytes(patch, 1, version_message);
  if (external_path_) {
    // SyncdMutations on the media hosts; the patch's field 3 names it (direct path, declared size).
    blobs_[*external_path_] = mutation_list;
    Bytes reference;
    Bytes digest(32);
    EVP_Digest(mutation_list.data(), mutation_list.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    field_bytes(reference, 1, random_bytes(32));
    field_bytes(reference, 2, to_bytes(*external_path_));
    field_varint(reference, 4, mutation_list.size());
    field_bytes(reference, 5, digest);
    field_bytes(reference, 6, digest);
    field_bytes(patch, 3, reference);
    external_path_.reset();
  } else {
    append(patch, patch_mutations);
  }
  field_bytes(patch, 4, snapshot_mac);
  if (!drop_patch_mac_) field_bytes(patch, 5, patch_mac);
  drop_patch_mac_ = false;
  field_bytes(patch, 6, message(1, key_id_));
  c.patches.push_back(std::move(patch));
}

Bytes AppStateService::recovery_payload(const std::string& collection) const {
  std::lock_guard lock(mutex_);
  Bytes out;
  const auto found = collections_.find(collection);
  if (found == collections_.end()) return out;
  const auto& c = found->second;
  Bytes version_message;
  field_varint(version_message, 1, c.version);
  field_bytes(out, 1, version_message);
  field_bytes(out, 2, to_bytes(collection));
  for (const auto& [index_mac, plain] : c.plain) {
    Bytes payload;
    field_bytes(payload, 1, to_bytes(plain.index_json));
    field_bytes(payload, 2, plain.value);
    Bytes record;
    field_bytes(record, 1, payload);
    field_bytes(record, 2, key_id_);
    field_bytes(record, 3, c.values.at(index_mac));
    field_bytes(out, 3, record);
  }
  field_bytes(out, 4, c.hash);
  return out;
}

void AppStateService::externalise_next_patch(std::string direct_path) {
  std::lock_guard lock(mutex_);
  external_path_ = std::move(direct_path);
}
std::map<std::string, Bytes> AppStateService::blobs() const {
  std::lock_guard lock(mutex_);
  return blobs_;
}

void AppStateService::set_page_size(std::size_t n) {
  std::lock_guard lock(mutex_);
  page_size_ = std::max<std::size_t>(n, 1);
}
void AppStateService::refuse(const std::string& collection, std::uint16_t code, int times) {
  std::lock_guard lock(mutex_);
  refusals_[collection] = {code, times};
}
void AppStateService::spoil_next_patch_mac() {
  std::lock_guard lock(mutex_);
  spoil_patch_mac_ = true;
}
void AppStateService::drop_next_patch_mac() {
  std::lock_guard lock(mutex_);
  drop_patch_mac_ = true;
}
std::uint64_t AppStateService::version(const std::string& collection) const {
  std::lock_guard lock(mutex_);
  const auto found = collections_.find(collection);
  return found == collections_.end() ? 0 : found->second.version;
}
int AppStateService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<std::tuple<std::string, std::string, std::string>> AppStateService::asks() const {
  std::lock_guard lock(mutex_);
  return asks_;
}

Node AppStateService::answer(const Node& request) {
  std::lock_guard lock(mutex_);
  ++requests_;
  const Node* sync = request.child("sync");
  if (!sync || !sync->children()) return iq_error(request, 400, "bad-request");
  Node::Children out;
  for (const auto& ask : *sync->children()) {
    if (ask.tag != "collection") continue;
    const auto name = ask.attr_text("name").value_or("");
    const auto version_text = ask.attr_text("version").value_or("0");
    asks_.emplace_back(name, ask.attr_text("return_snapshot").value_or(""), version_text);
    std::uint64_t from = 0;
    try {
      from = std::stoull(version_text);
    } catch (const std::exception&) {
      return iq_error(request, 400, "bad-request");
    }
    const Node* sent = ask.child("patch");
    if (auto refusal = refusals_.find(name); refusal != refusals_.end() && refusal->second.times > 0) {
      --refusal->second.times;
      if (sent) {
        received_.push_back({name, from, false, "refused " + std::to_string(refusal->second.code), {}});
        received_changed_.notify_all();
      }
      const bool more = collections_.contains(name) && collections_[name].version > from;
      out.push_back(Node(
          "collection",
          {{"name", name}, {"type", std::string("error")}, {"has_more_patches", std::string(more ? "true" : "false")}},
          Node::Children{
              Node("error", {{"code", std::to_string(refusal->second.code)}, {"text", std::string("refused")}})}));
      continue;
    }
    if (sent) {
      out.push_back(take_patch(name, from, sent->bytes() ? *sent->bytes() : Bytes{}));
      continue;
    }
    Node::Children patches;
    bool more = false;
    if (auto found = collections_.find(name); found != collections_.end())
      patches = patches_after(found->second, from, more);
    Node collection("collection", {{"name", name}, {"has_more_patches", std::string(more ? "true" : "false")}});
    if (!patches.empty()) collection.content = Node::Children{Node("patches", {}, std::move(patches))};
    out.push_back(std::move(collection));
  }
  return iq_result(request, Node::Children{Node("sync", {}, std::move(out))});
}

Node::Children AppStateService::patches_after(const Collection& c, std::uint64_t from, bool& more) const {
  Node::Children patches;
  more = false;
  for (std::uint64_t v = from + 1; v <= c.version; ++v) {
    if (patches.size() == page_size_) {
      more = true;
      break;
    }
    patches.push_back(Node("patch", {}, c.patches[v - 1]));
  }
  return patches;
}

Node AppStateService::take_patch(const std::string& name, std::uint64_t base, const Bytes& sent) {
  auto& c = collections_[name];
  ReceivedPatch record{name, base, false, {}, {}};
  const auto refuse = [&](std::string why) {
    record.verdict = std::move(why);
    received_.push_back(std::move(record));
    received_changed_.notify_all();
    return Node("collection", {{"name", name}, {"type", std::string("error")}},
                Node::Children{Node("error", {{"code", std::string("400")}, {"text", std::string("bad-request")}})});
  };
  if (base != c.version) {
    // Another device wrote first: the patches after the client's base come with the conflict.
    bool more = false;
    auto newer = base < c.version ? patches_after(c, base, more) : Node::Children{};
    record.verdict = "conflict";
    received_.push_back(std::move(record));
    received_changed_.notify_all();
    Node conflict(
        "collection",
        {{"name", name}, {"type", std::string("error")}, {"has_more_patches", std::string(more ? "true" : "false")}});
    Node::Children children{Node("error", {{"code", std::string("409")}, {"text", std::string("conflict")}})};
    if (!newer.empty()) children.push_back(Node("patches", {}, std::move(newer)));
    conflict.content = std::move(children);
    return conflict;
  }
  const auto fields = read_fields(sent);
  if (!fields) return refuse("unreadable patch");
  if (first(*fields, 1)) return refuse("the patch names its own version");
  const auto key_id = inner_blob(*fields, 6);
  if (!key_id || *key_id != key_id_) return refuse("unknown key id");
  const auto* snapshot_mac = first(*fields, 4);
  const auto* patch_mac = first(*fields, 5);
  if (!snapshot_mac || !patch_mac) return refuse("missing MACs");
  const auto& [index_key, enc_key, value_mac_key, snapshot_mac_key, patch_mac_key] = keys_;

  auto hash = c.hash;
  auto values = c.values;
  auto plain = c.plain;
  std::vector<Bytes> value_macs;
  for (const auto& f : *fields) {
    if (f.number != 2) continue;
    const auto mutation = read_fields(f.bytes);
    if (!mutation) return refuse("unreadable mutation");
    const auto* op = first(*mutation, 1);
    const bool remove = op && op->varint == 1;
    if (op && op->varint > 1) return refuse("unknown operation");
    const auto* record_field = first(*mutation, 2);
    if (!record_field) return refuse("mutation without a record");
    const auto r = read_fields(record_field->bytes);
    if (!r) return refuse("unreadable record");
    const auto index_mac = inner_blob(*r, 1);
    const auto blob = inner_blob(*r, 2);
    const auto record_key = inner_blob(*r, 3);
    if (!index_mac || !blob || blob->size() < 16 + 16 + 32) return refuse("incomplete record");
    if (!record_key || *record_key != key_id_) return refuse("record under an unknown key");
    const std::span<const std::uint8_t> body(blob->data(), blob->size() - 32);
    const auto value_mac = value_mac_of(value_mac_key, remove, key_id_, body);
    if (!std::equal(value_mac.begin(), value_mac.end(), blob->end() - 32)) return refuse("value MAC mismatch");
    const auto decrypted = aes_cbc_decrypt(enc_key, body.subspan(0, 16), body.subspan(16));
    if (!decrypted) return refuse("value does not decrypt");
    const auto data = read_fields(*decrypted);
    const Field* index = data ? first(*data, 1) : nullptr;
    if (!index || !index->delimited) return refuse("value without an index");
    if (hmac(EVP_sha256(), index_key, index->bytes) != *index_mac) return refuse("index MAC mismatch");
    ReceivedMutation m;
    m.remove = remove;
    m.index_json.assign(index->bytes.begin(), index->bytes.end());
    if (const auto* value = first(*data, 2)) m.value = value->bytes;
    if (const auto* version = first(*data, 4)) m.action_version = version->varint;
    if (auto old = values.find(*index_mac); old != values.end()) {
      lanes(hash, old->second, false);
      values.erase(old);
      plain.erase(*index_mac);
    }
    if (!remove) {
      lanes(hash, value_mac, true);
      values[*index_mac] = value_mac;
      plain[*index_mac] = {m.index_json, m.value};
    }
    value_macs.push_back(value_mac);
    record.mutations.push_back(std::move(m));
  }
  const std::uint64_t version = c.version + 1;
  Bytes snapshot_input(hash.begin(), hash.end());
  append(snapshot_input, version_field(version));
  append(snapshot_input, to_bytes(name));
  if (hmac(EVP_sha256(), snapshot_mac_key, snapshot_input) != snapshot_mac->bytes) {
    return refuse("snapshot MAC mismatch");
  }
  Bytes patch_input = snapshot_mac->bytes;
  for (const auto& v : value_macs) append(patch_input, v);
  append(patch_input, version_field(version));
  append(patch_input, to_bytes(name));
  if (hmac(EVP_sha256(), patch_mac_key, patch_input) != patch_mac->bytes) return refuse("patch MAC mismatch");

  // Taken: the next version, served to every device with its version in front.
  c.hash = hash;
  c.values = std::move(values);
  c.plain = std::move(plain);
  c.version = version;
  Bytes stored;
  Bytes version_message;
  field_varint(version_message, 1, version);
  field_bytes(stored, 1, version_message);
  append(stored, sent);
  c.patches.push_back(std::move(stored));
  record.accepted = true;
  record.verdict = "accepted";
  received_.push_back(std::move(record));
  received_changed_.notify_all();
  return Node("collection", {{"name", name}, {"version", std::to_string(version)}});
}

bool AppStateService::wait_received(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return received_changed_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

std::vector<ReceivedPatch> AppStateService::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::optional<Bytes> AppStateService::value_of(const std::string& collection, const std::string& index_json) const {
  std::lock_guard lock(mutex_);
  const auto found = collections_.find(collection);
  if (found == collections_.end()) return std::nullopt;
  for (const auto& [mac, p] : found->second.plain) {
    if (p.index_json == index_json) return p.value;
  }
  return std::nullopt;
}

void AppStateService::install(ChatServer& server) {
  std::weak_ptr<AppStateService> self = weak_from_this();
  server.add_handler(match_iq("set", "w:sync:app:state"), [self](Exchange& x, const Node& request) {
    auto service = self.lock();
    if (!service) return Handled::PassOn;
    x.send(service->answer(request));
    return Handled::Consumed;
  });
}

}  // namespace velmora_test::chat_server
