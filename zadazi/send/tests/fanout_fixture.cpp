#include "fanout_fixture.h"

#include <algorithm>

#include "zadazi/base/bytes.h"
#include "zadazi/libsignal/protocol/messages.h"

namespace zadazi::send::testing {

keys::PreKeyBundle Peer::bundle() const {
  const lp::PreKeyBundle b = party->bundle(true);
  std::optional<keys::OneTimePreKey> one_time;
  if (b.pre_key) one_time = keys::OneTimePreKey{b.pre_key->first, keys::PublicKey(b.pre_key->second)};
  std::vector<std::uint8_t> signature = b.signed_pre_key_signature;
  auto made = keys::PreKeyBundle::create(b.registration_id, jid.device, one_time, b.signed_pre_key_id,
                                         keys::PublicKey(b.signed_pre_key), std::move(signature),
                                         keys::PublicKey(b.identity_key));
  if (!made) std::abort();
  return std::move(*made);
}

std::expected<std::vector<std::uint8_t>, std::string> Peer::decrypt(const Jid& from, std::string_view type,
                                                                    const std::vector<std::uint8_t>& bytes) {
  if (type != "pkmsg" && type != "msg") return std::unexpected("enc type " + std::string(type));
  auto parsed = lp::parse_pairwise_ciphertext(base::Bytes::copy_from(bytes), type == "pkmsg");
  if (!parsed) return std::unexpected(parsed.error().message());
  auto out = lt::run_sync(lp::message_decrypt(*parsed, session_address_of(from), party->stores(), party->rng));
  if (!out) return std::unexpected(out.error().message());
  return std::move(out->plaintext);
}

runtime::Task<HeldLock> MemorySendStores::lock_sender_key(std::string name) {
  locks_taken.push_back(name);
  co_return std::make_shared<int>(0);
}

runtime::Task<HeldLock> MemorySendStores::lock_sender_key_setup(std::string name) {
  locks_taken.push_back(name + "::setup");
  co_return std::make_shared<int>(0);
}

runtime::Task<std::expected<std::vector<Jid>, base::DynError>> FakeContext::get_user_devices(std::vector<Jid> users) {
  std::vector<Jid> out;
  for (const Jid& u : users) {
    const auto found = user_devices.find(std::string(u.user.view()));
    if (found != user_devices.end()) out.insert(out.end(), found->second.begin(), found->second.end());
  }
  co_return out;
}

runtime::Task<std::expected<PreKeyBundleMap, base::DynError>> FakeContext::fetch_prekeys(std::vector<Jid> devices) {
  auto detailed = co_await fetch_prekeys_detailed(std::move(devices));
  if (!detailed) co_return std::unexpected(std::move(detailed.error()));
  co_return std::move(detailed->bundles);
}

runtime::Task<std::expected<prekeys::PreKeyFetchResponse, base::DynError>> FakeContext::fetch_prekeys_detailed(
    std::vector<Jid> devices) {
  fetches.push_back(devices);
  if (fetch_error) co_return std::unexpected(base::DynError(PrekeyFetchError{*fetch_error, "refused"}));
  prekeys::PreKeyFetchResponse out;
  for (const Jid& d : devices) {
    if (const auto e = device_errors.find(d.to_string()); e != device_errors.end()) {
      out.rejected.emplace_back(d, e->second);
      continue;
    }
    if (bundle_source)
      if (auto b = bundle_source(d)) {
        out.bundles.emplace(d, std::move(*b));
        continue;
      }
    for (Peer* p : peers)
      if (binary::JidEqual{}(p->jid, d)) out.bundles.emplace(d, p->bundle());
  }
  co_return out;
}

runtime::Task<std::expected<void, base::DynError>> FakeContext::check_prekey_bundle_authenticity(
    Jid device, const keys::PreKeyBundle&) {
  if (stale_bundles.contains(device.to_string())) co_return std::unexpected(base::make_error("stale bundle"));
  co_return std::expected<void, base::DynError>{};
}

runtime::Task<std::expected<std::shared_ptr<const group_routing::GroupRoutingInfo>, base::DynError>>
FakeContext::group_info(Jid) {
  co_return std::unexpected(base::make_error("no group queries here"));
}

runtime::Task<std::optional<std::string>> FakeContext::lookup_lid_for_pn(std::string pn_user) {
  const auto found = lids.find(pn_user);
  if (found == lids.end()) co_return std::nullopt;
  co_return found->second;
}

runtime::Task<HeldLock> FakeContext::lock_device_sessions(std::vector<Jid> devices) {
  if (devices.empty()) co_return nullptr;
  ++session_locks;
  co_return std::make_shared<int>(0);
}

std::optional<std::string> attr(const binary::Node& node, std::string_view key) {
  auto v = node.attr_string_owned(key);
  if (!v) return std::nullopt;
  return std::string(v->view());
}

std::vector<ToEntry> to_entries(const binary::Node& stanza) {
  std::vector<ToEntry> out;
  const binary::Node* participants = stanza.child_by_tag("participants");
  if (participants == nullptr || participants->children() == nullptr) return out;
  for (const binary::Node& to : *participants->children()) {
    ToEntry e;
    const auto* jid = to.attr("jid");
    if (jid != nullptr)
      if (auto parsed = jid->to_jid()) e.device = std::move(*parsed);
    e.enc = to.child_by_tag("enc");
    if (e.enc != nullptr) {
      e.type = attr(*e.enc, "type").value_or("");
      if (e.enc->bytes()) e.bytes = *e.enc->bytes();
    }
    out.push_back(std::move(e));
  }
  return out;
}

message_schema::Message text_message(std::string text) {
  message_schema::Message m;
  m.text = std::move(text);
  return m;
}

std::optional<std::vector<std::uint8_t>> unpad(const std::vector<std::uint8_t>& padded) {
  if (padded.empty()) return std::nullopt;
  const std::uint8_t n = padded.back();
  if (n < 1 || n > 16 || n > padded.size()) return std::nullopt;
  if (!std::all_of(padded.end() - n, padded.end(), [&](std::uint8_t b) { return b == n; })) return std::nullopt;
  return std::vector<std::uint8_t>(padded.begin(), padded.end() - n);
}

}  // namespace zadazi::send::testing
