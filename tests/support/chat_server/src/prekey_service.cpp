#include "velmora_test/chat_server/prekey_service.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test_pb/device_identity.pb.h"
#include "zadazi/base/service_values.h"

namespace velmora_test::chat_server {

namespace {

Bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string as_string(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Bytes be(std::uint32_t v, int width) {
  Bytes out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
std::uint32_t read_be(const Bytes& b) {
  std::uint32_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}
Key32 key_of(const Bytes* b) {
  Key32 k{};
  if (b != nullptr && b->size() == 32) std::copy(b->begin(), b->end(), k.begin());
  return k;
}
const Bytes* child_bytes(const Node& n, std::string_view tag) {
  const Node* c = n.child(tag);
  return c == nullptr ? nullptr : c->bytes();
}

Signature64 sign_pre_key(const KeyPair& identity, const Key32& pre_key) {
  const std::uint8_t type = 0x05;
  return xeddsa_sign(identity.private_key, cat({std::span(&type, 1), pre_key}));
}

// The account key signs the companion's key; the companion signs back over the account key.
Bytes signed_identity(const KeyPair& account, const KeyPair& companion, std::uint32_t key_index) {
  velmora_test_pb::ADVDeviceIdentity inner;
  inner.set_field1(key_index);
  inner.set_key_index(key_index);
  const std::string details = inner.SerializeAsString();
  const std::uint8_t account_prefix[2] = {0x06, 0x00};
  const std::uint8_t device_prefix[2] = {0x06, 0x01};
  const auto account_signature =
      xeddsa_sign(account.private_key, cat({account_prefix, span_of(details), companion.public_key}));
  const auto device_signature = xeddsa_sign(
      companion.private_key, cat({device_prefix, span_of(details), companion.public_key, account.public_key}));
  velmora_test_pb::ADVSignedDeviceIdentity out;
  out.set_details(details);
  out.set_account_signature_key(as_string(account.public_key));
  out.set_account_signature(as_string(account_signature));
  out.set_device_signature(as_string(device_signature));
  const std::string bytes = out.SerializeAsString();
  return Bytes(bytes.begin(), bytes.end());
}

PreKeyService::Device make_device(std::uint16_t id) {
  PreKeyService::Device d;
  d.id = id;
  d.identity = KeyPair::generate();
  d.registration_id = 1000u + id;
  d.signed_pre_key = KeyPair::generate();
  d.signature = sign_pre_key(d.identity, d.signed_pre_key.public_key);
  d.one_time = KeyPair::generate();
  return d;
}

Node key_node(std::uint32_t id, const Key32& key) {
  return Node("key", {}, Node::Children{Node("id", {}, be(id, 3)), Node("value", {}, Bytes(key.begin(), key.end()))});
}

}  // namespace

void PreKeyService::add_account(const std::string& user, const std::vector<std::uint16_t>& companions) {
  std::lock_guard lock(mutex_);
  std::vector<Device> devices;
  devices.push_back(make_device(0));
  for (auto id : companions) {
    Device d = make_device(id);
    d.device_identity = signed_identity(devices.front().identity, d.identity, id);
    devices.push_back(std::move(d));
  }
  accounts_[user] = std::move(devices);
}

void PreKeyService::add_public_primary(const std::string& user, std::uint32_t registration_id, const Key32& identity,
                                       std::uint32_t signed_id, const Key32& signed_key, const Bytes& signature,
                                       std::optional<std::pair<std::uint32_t, Key32>> one_time) {
  Device d;
  d.registration_id = registration_id;
  d.identity.public_key = identity;
  d.signed_id = signed_id;
  d.signed_pre_key.public_key = signed_key;
  std::copy_n(signature.begin(), std::min(signature.size(), d.signature.size()), d.signature.begin());
  if (one_time) {
    d.one_time_id = one_time->first;
    d.one_time.public_key = one_time->second;
  }
  std::lock_guard lock(mutex_);
  accounts_[user] = {std::move(d)};
}

Bytes companion_identity(const KeyPair& account, const KeyPair& companion, std::uint32_t key_index) {
  return signed_identity(account, companion, key_index);
}

void PreKeyService::add_public_device(const std::string& user, std::uint16_t device, std::uint32_t registration_id,
                                      const Key32& identity, std::uint32_t signed_id, const Key32& signed_key,
                                      const Bytes& signature, std::optional<std::pair<std::uint32_t, Key32>> one_time,
                                      Bytes device_identity) {
  add_public_primary(user + "\x1f", registration_id, identity, signed_id, signed_key, signature, one_time);
  std::lock_guard lock(mutex_);
  auto node = accounts_.extract(user + "\x1f");
  Device d = std::move(node.mapped().front());
  d.id = device;
  d.device_identity = std::move(device_identity);
  auto& devices = accounts_[user];
  std::erase_if(devices, [&](const Device& e) { return e.id == device; });
  devices.push_back(std::move(d));
}

Key32 PreKeyService::identity_of(const std::string& user, std::uint16_t device) const {
  std::lock_guard lock(mutex_);
  const Device* d = find(user, device);
  return d == nullptr ? Key32{} : d->identity.public_key;
}

std::optional<PreKeyService::Device> PreKeyService::device(const std::string& user, std::uint16_t device) const {
  std::lock_guard lock(mutex_);
  const Device* d = find(user, device);
  if (d == nullptr) return std::nullopt;
  return *d;
}

void PreKeyService::spoil_primary_signature(const std::string& user) {
  std::lock_guard lock(mutex_);
  if (Device* d = find(user, 0)) d->signature[5] ^= 0x01;
}

void PreKeyService::refuse(const std::string& user, std::uint16_t device, std::uint16_t code) {
  std::lock_guard lock(mutex_);
  if (Device* d = find(user, device)) d->refuse = code;
}

void PreKeyService::refuse_fetches(int n, std::uint16_t code) {
  std::lock_guard lock(mutex_);
  fetch_refusals_left_ = n;
  fetch_refusal_code_ = code;
}

int PreKeyService::refused_fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_refused_;
}

void PreKeyService::self_sign_companion(const std::string& user, std::uint16_t device) {
  std::lock_guard lock(mutex_);
  if (Device* d = find(user, device)) d->device_identity = signed_identity(KeyPair::generate(), d->identity, device);
}

void PreKeyService::set_count_text(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  count_text_ = std::move(value);
}

std::size_t PreKeyService::keys_held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::vector<PreKeyUpload> PreKeyService::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

bool PreKeyService::wait_uploads(std::size_t n, Millis limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return uploads_.size() >= n; });
}

int PreKeyService::count_queries() const {
  std::lock_guard lock(mutex_);
  return count_queries_;
}

std::vector<std::vector<std::string>> PreKeyService::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

const PreKeyService::Device* PreKeyService::find(const std::string& user, std::uint16_t device) const {
  auto it = accounts_.find(user);
  if (it == accounts_.end()) return nullptr;
  auto d = std::ranges::find(it->second, device, &Device::id);
  return d == it->second.end() ? nullptr : &*d;
}

PreKeyService::Device* PreKeyService::find(const std::string& user, std::uint16_t device) {
  return const_cast<Device*>(std::as_const(*this).find(user, device));
}

void PreKeyService::install(ChatServer& server) {
  std::weak_ptr<PreKeyService> self = weak_from_this();
  server.add_handler(match_iq("get", "encrypt"), [self](Exchange& x, const Node& request) {
    auto service = self.lock();
    if (!service) return Handled::PassOn;
    if (request.child("count") != nullptr) {
      x.send(service->answer_count(request));
      return Handled::Consumed;
    }
    if (request.child("key") != nullptr) {
      x.send(service->answer_fetch(request));
      return Handled::Consumed;
    }
    return Handled::PassOn;
  });
  server.add_handler(match_iq("set", "encrypt"), [self](Exchange& x, const Node& request) {
    auto service = self.lock();
    if (!service || request.child("list") == nullptr) return Handled::PassOn;
    x.send(service->answer_upload(request));
    return Handled::Consumed;
  });
}

Node PreKeyService::answer_count(const Node& request) {
  std::lock_guard lock(mutex_);
  ++count_queries_;
  const std::string value = count_text_.value_or(std::to_string(held_));
  return iq_result(request, Node::Children{Node("count", {{"value", value}})});
}

Node PreKeyService::answer_upload(const Node& request) {
  PreKeyUpload upload;
  if (const Bytes* r = child_bytes(request, "registration")) upload.registration_id = read_be(*r);
  upload.identity = key_of(child_bytes(request, "identity"));
  if (const auto* keys = request.child("list")->children()) {
    for (const Node& k : *keys) {
      const Bytes* id = child_bytes(k, "id");
      upload.keys.emplace_back(id ? read_be(*id) : 0, key_of(child_bytes(k, "value")));
    }
  }
  if (const Node* skey = request.child("skey")) {
    if (const Bytes* id = child_bytes(*skey, "id")) upload.signed_id = read_be(*id);
    upload.signed_key = key_of(child_bytes(*skey, "value"));
    if (const Bytes* s = child_bytes(*skey, "signature")) upload.signature = *s;
  }
  {
    std::lock_guard lock(mutex_);
    held_ += upload.keys.size();
    count_text_.reset();
    uploads_.push_back(std::move(upload));
  }
  changed_.notify_all();
  return iq_result(request);
}

Node PreKeyService::answer_fetch(const Node& request) {
  std::lock_guard lock(mutex_);
  if (fetch_refusals_left_ > 0) {
    --fetch_refusals_left_;
    ++fetches_refused_;
    return iq_error(request, fetch_refusal_code_, "not-acceptable");
  }
  Node::Children users;
  std::vector<std::string> asked;
  const auto* list = request.child("key")->children();
  for (const Node& u : list ? *list : Node::Children{}) {
    const Value* jid = u.attr("jid");
    const Address* address = jid == nullptr ? nullptr : std::get_if<Address>(jid);
    if (address == nullptr) continue;
    asked.push_back(address->text());
    const Device* d = find(address->user, address->device);
    if (d == nullptr) {
      users.push_back(Node("user", {{"jid", *address}}, Node::Children{Node("error", {{"code", "404"}})}));
      continue;
    }
    if (d->refuse) {
      users.push_back(
          Node("user", {{"jid", *address}}, Node::Children{Node("error", {{"code", std::to_string(*d->refuse)}})}));
      continue;
    }
    Node::Children parts{
        Node("registration", {}, be(d->registration_id, 4)),
        Node("type", {}, Bytes{0x05}),
        Node("identity", {}, Bytes(d->identity.public_key.begin(), d->identity.public_key.end())),
        key_node(d->one_time_id, d->one_time.public_key),
        Node("skey", {},
             Node::Children{
                 Node("id", {}, be(d->signed_id, 3)),
                 Node("value", {}, Bytes(d->signed_pre_key.public_key.begin(), d->signed_pre_key.public_key.end())),
                 Node("signature", {}, Bytes(d->signature.begin(), d->signature.end()))}),
    };
    if (!d->device_identity.empty()) parts.push_back(Node("device-identity", {}, d->device_identity));
    users.push_back(Node("user", {{"jid", *address}}, std::move(parts)));
  }
  fetches_.push_back(std::move(asked));
  return iq_result(request, Node::Children{Node("list", {}, std::move(users))});
}

}  // namespace velmora_test::chat_server
