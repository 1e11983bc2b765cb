// Phone-number and LID addresses of one person: a learned pair moves the LID chat into the phone-number
// chat and re-points everything that still names the LID chat.
#include <platform/log/log.h>

#include <algorithm>

#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "worker/internal/worker.h"
#include "zadazi/binary/jid.h"
#include "zadazi/stanza/message_info.h"
#include "zadazi/store/lid_pn_cache.h"

namespace velmora::backend::worker {

namespace bin = zadazi::binary;
namespace rt = zadazi::runtime;

namespace {

std::string user_before_colon(std::string_view user) {
  const auto colon = user.find(':');
  return std::string(colon == std::string_view::npos ? user : user.substr(0, colon));
}

void learn_pair(Worker& w, const bin::Jid& a, const std::optional<bin::Jid>& b) {
  if (!b) return;
  const bin::Jid* lid = a.server == bin::JidServer::Lid ? &a : b->server == bin::JidServer::Lid ? &*b : nullptr;
  const bin::Jid* pn = a.server == bin::JidServer::Pn ? &a : b->server == bin::JidServer::Pn ? &*b : nullptr;
  if (!lid || !pn) return;
  record_lid_mapping(w, user_before_colon(lid->user.view()), user_before_colon(pn->user.view()));
}

}  // namespace

void learn_source_mappings(Worker& w, const zadazi::stanza::MessageInfo& info) {
  learn_pair(w, info.sender, info.sender_alt);
  if (info.recipient) learn_pair(w, *info.recipient, info.recipient_alt);
}

void record_lid_mapping(Worker& w, std::string_view lid, std::string_view pn) {
  if (lid.empty() || pn.empty()) return;
  const std::string l(lid), p(pn);
  if (auto known = w.lid_to_pn.find(l); known != w.lid_to_pn.end() && known->second == p) return;
  auto merged = w.archive.merge_lid_chat(l, p);
  if (!merged) {
    platform::log::warn(kTarget, "could not remember an id mapping: {}", merged.error().message());
    return;
  }
  w.lid_to_pn[l] = p;
  const std::string lid_key = bin::Jid(l, bin::JidServer::Lid).to_string();
  const std::string pn_key = bin::Jid(p, bin::JidServer::Pn).to_string();
  const bool was_blocked = w.blocked.contains(lid_key);
  if (was_blocked) w.blocked.insert(pn_key);
  if (was_blocked || *merged) {
    auto rows = w.archive.chats();
    if (rows) {
      WorkerReport::Batch batch;
      batch.old_key = lid_key;
      batch.new_key = pn_key;
      batch.chats = std::move(*rows);
      batch.blocked.assign(w.blocked.begin(), w.blocked.end());
      batch.generation = w.blocklist_generation;
      report(w, WorkerReport{std::move(batch)});
    }
  }
  if (auto removed = w.archive.removed_ids(pn_key)) {
    for (const auto& id : *removed) {
      report(w, WorkerReport{WorkerReport::MessageRemoved{lid_key, id}});
      report(w, WorkerReport{WorkerReport::MessageRemoved{pn_key, id}});
    }
  } else {
    report(w, WorkerReport{WorkerReport::Notice{"Could not refresh deleted messages"}});
  }
  if (auto with_receipts = w.archive.messages_with_receipts(pn_key)) {
    for (const auto& id : *with_receipts) apply_early_receipts(w, pn_key, id);
  }
  const std::string key = chat_key_for_text(w, lid_key);
  if (key != lid_key) {
    std::vector<std::string> ids;
    for (auto& m : w.early_events.marks()) {
      if (m.chat == lid_key) m.chat = key;
      if (m.chat == key) ids.push_back(m.id);
    }
    for (auto& r : w.early_events.records()) {
      if (r.chat == lid_key) r.chat = key;
      if (r.sender == lid_key) r.sender = key;
      if (r.chat == key) ids.push_back(r.target_id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const auto& id : ids) {
      auto m = w.archive.message(key, id);
      if (!m || !*m) continue;
      apply_early_events(w, key, id);
      report_message(w, key, id);
      refresh_chat(w, key);
    }
  }
}

rt::Task<std::string> resolve_privacy_mapping(Worker& w, bin::Jid address) {
  if (address.server == bin::JidServer::Lid && w.lid_to_pn.contains(user_before_colon(address.user.view())))
    co_return chat_key_for_jid(w, address);
  if (!w.client) co_return chat_key_for_jid(w, address);
  const auto server = address.server;
  if (server != bin::JidServer::Pn && server != bin::JidServer::Lid && server != bin::JidServer::Hosted &&
      server != bin::JidServer::HostedLid) {
    platform::log::info(kTarget, "privacy mapping not yet available");
    co_return chat_key_for_jid(w, address);
  }
  auto cache = w.client->caches().lid_pn();
  const std::string user = user_before_colon(address.user.view());
  std::optional<std::pair<std::string, std::string>> pair;
  if (server == bin::JidServer::Lid || server == bin::JidServer::HostedLid) {
    if (auto pn = co_await cache->get_pn_for_lid(user)) pair = std::pair{user, *pn};
  } else if (auto lid = co_await cache->get_lid_for_pn(user)) {
    pair = std::pair{*lid, user};
  }
  if (pair) {
    record_lid_mapping(w, pair->first, pair->second);
  } else {
    platform::log::info(kTarget, "privacy mapping not yet available");
  }
  co_return chat_key_for_jid(w, address);
}

std::optional<bin::Jid> alternate_address(const Worker& w, const bin::Jid& address) {
  const std::string user = user_before_colon(address.user.view());
  if (address.server == bin::JidServer::Lid) {
    if (auto it = w.lid_to_pn.find(user); it != w.lid_to_pn.end()) return bin::Jid(it->second, bin::JidServer::Pn);
    return std::nullopt;
  }
  for (const auto& [lid, pn] : w.lid_to_pn)
    if (pn == user) return bin::Jid(lid, bin::JidServer::Lid);
  return std::nullopt;
}

}  // namespace velmora::backend::worker
