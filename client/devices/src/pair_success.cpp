#include "orvalis/devices/pair_success.h"

#include <algorithm>

#include "message_schema/identity_entries.h"
#include "platform/log/log.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/pairing/device_identity.h"

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;

namespace {
constexpr std::string_view kLog = "orvalis::pair";

bool from_server(const Node& iq) {
  const auto* from = iq.attr("from");
  if (from == nullptr) return false;
  auto jid = from->to_jid();
  return jid && *jid == zadazi::iq::server_address();
}

std::optional<std::string> attr_text(const Node* node, std::string_view key) {
  if (node == nullptr) return std::nullopt;
  auto v = node->attr_string_owned(key);
  if (!v) return std::nullopt;
  return std::string(v->view());
}

// Absent stays absent; present must read as an address.
std::expected<std::optional<Jid>, std::string> address_attr(const Node* node, std::string_view key) {
  if (node == nullptr || node->attr(key) == nullptr) return std::optional<Jid>{};
  auto jid = node->attr(key)->to_jid();
  if (!jid || jid->user.view().empty()) return std::unexpected(std::string(key));
  return std::optional<Jid>(*jid);
}

zadazi::runtime::Task<void> answer_error(PairSuccessHost& host, std::string_view id, std::uint16_t code,
                                         std::string_view text) {
  if (auto sent = co_await host.send_node(zadazi::pairing::pair_error_reply(id, code, text)); !sent)
    platform::log::error(kLog, "Failed to send pair error node: {}", sent.error().alternate());
}

zadazi::runtime::Task<bool> qr_path(PairSuccessHost& host, const Node& iq, const Node& pair_device) {
  if (auto ack = zadazi::pairing::pair_device_ack(iq))
    if (auto sent = co_await host.send_node(std::move(*ack)); !sent)
      platform::log::warn(kLog, "Failed to send acknowledgement: {}", sent.error().alternate());
  std::vector<std::string> refs;
  if (const auto* children = pair_device.children())
    for (const Node& c : *children)
      if (c.tag.view() == "ref")
        if (auto text = c.content_text()) refs.push_back(std::move(*text));
  if (host.stopped()) co_return true;
  co_await host.start_qr_codes(std::move(refs));
  co_return true;
}

}  // namespace

bool next_lid_migrated(const std::optional<Jid>& current_pn, bool current_flag, const PairedAccount& paired) noexcept {
  const bool same_user = current_pn && current_pn->user.view() == paired.pn.user.view();
  return (!same_user || paired.client_props_flag) ? paired.client_props_flag : current_flag;
}

std::uint64_t arm_app_state_bootstrap_gate(std::atomic<std::uint64_t>& gate,
                                           std::uint64_t connection_generation) noexcept {
  constexpr std::uint64_t kMaxGeneration = (std::uint64_t{1} << 63) - 1;
  std::uint64_t old = gate.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t base = std::max(old >> 1, connection_generation);
    const std::uint64_t generation = base >= kMaxGeneration ? kMaxGeneration : base + 1;
    const std::uint64_t armed = (generation << 1) | 1;
    if (gate.compare_exchange_weak(old, armed, std::memory_order_acq_rel, std::memory_order_acquire)) return armed;
  }
}

zadazi::runtime::Task<bool> handle_pair_success(PairSuccessHost& host, const Node& iq) {
  if (!from_server(iq) || iq.children() == nullptr) co_return false;
  const Node* chosen = nullptr;
  for (const Node& c : *iq.children())
    if (c.tag.view() == "pair-success" || c.tag.view() == "pair-device") {
      chosen = &c;
      break;
    }
  if (chosen == nullptr) co_return false;
  if (chosen->tag.view() == "pair-device") co_return co_await qr_path(host, iq, *chosen);
  const Node& success = *chosen;

  if (host.stopped()) co_return true;
  host.note_server_time(iq);
  const auto id = attr_text(&iq, "id");
  if (!id) {
    platform::log::error(kLog, "Received pair-success without request ID");
    co_return true;
  }
  const auto identity_bytes = zadazi::pairing::pair_success_device_identity(success);
  if (!identity_bytes) {
    co_await answer_error(host, *id, 500, "internal-error");
    platform::log::error(kLog, "pair-success is missing device-identity");
    co_return true;
  }
  const Node* device = success.child_by_tag("device");
  PairErrorEvent failure;
  failure.business_name = attr_text(success.child_by_tag("biz"), "name");
  failure.platform = attr_text(success.child_by_tag("platform"), "name");
  auto pn = address_attr(device, "jid");
  auto lid = address_attr(device, "lid");
  if (pn) failure.pn = *pn;
  if (lid) failure.lid = *lid;
  const auto fail = [&](std::string text) {
    failure.error = std::move(text);
    if (!host.stopped()) host.publish(std::move(failure));
  };

  // Without the account's own address the link cannot be stored: refuse it rather than store an empty one.
  if (!pn || !*pn || !lid) {
    const std::string which = !pn ? pn.error() : !lid ? lid.error() : std::string("jid");
    platform::log::error(kLog, "pair-success has no readable device {}", which);
    co_await answer_error(host, *id, 500, "internal-error");
    fail("pair-success has no readable device " + which);
    co_return true;
  }

  // Held until the account is stored: the ADV secret checked below is the one a written-off pair code
  // would replace.
  auto pair_code_state = co_await host.lock_pair_code_state();
  if (host.stopped()) co_return true;
  const PairingKeys keys = host.pairing_keys();
  auto signed_identity =
      zadazi::pairing::verify_and_sign_device_identity(keys.identity, keys.adv_secret, *identity_bytes);
  if (!signed_identity) {
    pair_code_state.unlock();
    const auto& refusal = signed_identity.error();
    const std::string text = refusal.message();
    platform::log::error(kLog, "Pairing crypto failed: {}", text);
    co_await answer_error(host, *id, refusal.code, refusal.text);
    fail(text);
    co_return true;
  }
  auto account = message_schema::decode_adv_signed_device_identity(signed_identity->identity_bytes);
  if (!account) {
    platform::log::error(kLog, "FATAL: Failed to re-decode self-signed identity for event, pairing cannot complete: {}",
                         account.error().message());
    fail("internal error: failed to decode identity for event: " + account.error().message());
    co_return true;
  }

  // The server learns our countersignature before anything is stored, so a lost answer leaves no
  // half-linked device behind.
  if (host.stopped()) co_return true;
  if (auto sent = co_await host.send_node(zadazi::pairing::pair_device_sign_reply(*id, *signed_identity)); !sent) {
    platform::log::error(kLog, "Failed to send pair-device-sign: {}", sent.error().alternate());
    fail("failed to send pair-device-sign: " + sent.error().alternate());
    co_return true;
  }

  // The server has paired us: a connection closing now must not lose the link, so nothing below stops
  // early (the unified-session task checks the connection itself).
  const auto props = zadazi::pairing::pair_success_client_props(success);
  PairedAccount paired;
  paired.pn = **pn;
  paired.lid = *lid;
  paired.account = std::move(signed_identity->identity_bytes);
  if (failure.business_name && !failure.business_name->empty()) paired.push_name = failure.business_name;
  paired.client_props_flag = props && props->flag.value_or(false);
  co_await host.commit_pairing(paired);
  pair_code_state.unlock();

  if (paired.lid) {
    const std::string lid_user(paired.lid->user.view());
    const std::string pn_user(paired.pn.user.view());
    if (auto added = co_await host.add_own_lid_mapping(lid_user, pn_user); !added)
      platform::log::warn(kLog, "Failed to persist own LID-PN mapping {} <-> {}: {}",
                          zadazi::binary::RedactedJid(*paired.lid).to_string(),
                          zadazi::binary::RedactedJid(paired.pn).to_string(), added.error().alternate());
    else
      platform::log::info(kLog, "Added own LID-PN mapping to cache: {} <-> {}",
                          zadazi::binary::RedactedJid(*paired.lid).to_string(),
                          zadazi::binary::RedactedJid(paired.pn).to_string());
  }
  host.after_pairing();
  platform::log::info(kLog, "Successfully paired {}", zadazi::binary::RedactedJid(paired.pn).to_string());
  host.publish(PairSuccessEvent{paired.pn, paired.lid, failure.business_name, failure.platform});
  co_return true;
}

}  // namespace orvalis::devices
