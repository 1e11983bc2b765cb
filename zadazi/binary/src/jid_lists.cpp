#include "zadazi/binary/jid_lists.h"

namespace zadazi::binary {

namespace {

bool agent_free(JidServer s) {
  return s == JidServer::Pn || s == JidServer::Lid || s == JidServer::Hosted || s == JidServer::HostedLid;
}

template <class Less, class Same>
void sort_then_dedup(std::vector<Jid>& jids, Less less, Same same) {
  if (jids.size() < 2) return;
  std::sort(jids.begin(), jids.end(), less);
  jids.erase(std::unique(jids.begin(), jids.end(), same), jids.end());
}

}  // namespace

std::weak_ordering jid_address_order(const Jid& a, const Jid& b) noexcept {
  if (auto c = a.user.view() <=> b.user.view(); c != 0) return c;
  if (auto c = a.server <=> b.server; c != 0) return c;
  if (auto c = a.device <=> b.device; c != 0) return c;
  if (auto c = a.integrator <=> b.integrator; c != 0) return c;
  const auto agent = [](const Jid& j) { return agent_free(j.server) ? 0 : j.agent; };
  return agent(a) <=> agent(b);
}

void jids_sort_dedup(std::vector<Jid>& jids) {
  sort_then_dedup(
      jids, [](const Jid& a, const Jid& b) { return jid_address_order(a, b) < 0; },
      [](const Jid& a, const Jid& b) { return a == b; });
}

void jids_sort_dedup_users(std::vector<Jid>& jids) {
  const auto key = [](const Jid& j) { return std::pair(j.user.view(), j.server); };
  sort_then_dedup(
      jids, [&](const Jid& a, const Jid& b) { return key(a) < key(b); },
      [&](const Jid& a, const Jid& b) { return key(a) == key(b); });
}

}  // namespace zadazi::binary
