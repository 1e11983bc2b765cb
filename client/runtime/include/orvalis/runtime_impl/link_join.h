// The call-link join state's hook on acknowledged joins: once the server admits the client to one call
// (its <link_join> acknowledgement names the call), everything retained for other calls is dropped. The
// state belongs to the call API; this template needs only its shape, with the retained entry type open.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/base/redaction.h"

namespace zadazi::binary {
class Node;
}

namespace orvalis::runtime_impl {

// The admitted call identity of a <link_join> acknowledgement, from its waiting_room child or its
// group_info child: "<link_join> ack has neither waiting_room nor group_info" without either,
// "waiting-room and admitted group identities differ" when the two name different calls.
[[nodiscard]] std::expected<std::string, zadazi::base::DynError> admitted_link_identity(
    std::optional<std::string_view> waiting_room, std::optional<std::string_view> group_info);

// The call id of a node read as the acknowledgement of a <link_join> request: tag "ack", class "call",
// type "link_join" ("unexpected link_join ack envelope" otherwise), no non-empty "error" ("link_join
// rejected with error {}"), then the "call-id" of its waiting_room and group_info children as above; a
// child without a non-empty "call-id" is "missing group-call string attribute".
[[nodiscard]] std::expected<std::string, zadazi::base::DynError> link_join_ack_call_id(const zadazi::binary::Node& ack);

// One word of a state's hash keys, drawn from the system's random source: each state hashes call identities
// under its own keys, so the hashes it keeps are stable for its life and say nothing outside it.
[[nodiscard]] std::uint64_t random_hash_key_word();

template <class Entry>
struct LinkJoinState {
  std::mutex mutex;
  std::optional<std::string> admitted;
  std::map<std::string, std::vector<Entry>, std::less<>> retained;
  std::vector<std::uint64_t> known_call_hashes;
  std::uint64_t hash_k0 = random_hash_key_word();
  std::uint64_t hash_k1 = random_hash_key_word();
  std::uint64_t users = 0;

  [[nodiscard]] std::uint64_t hash(std::string_view identity) const noexcept {
    return zadazi::base::redaction_hash_keyed(hash_k0, hash_k1, identity);
  }

  // Under the lock: this call is the admitted one; what belongs to any other goes.
  void admit(std::string identity) {
    const std::uint64_t h = hash(identity);
    std::erase_if(retained, [&](const auto& item) { return item.first != identity; });
    std::erase_if(known_call_hashes, [&](std::uint64_t known) { return known != h; });
    admitted = std::move(identity);
  }
};

// A node that is no acknowledgement of a join (the reader's failure) changes nothing and is not logged;
// nor does an acknowledgement while nobody uses the call-link state.
template <class Entry>
void note_link_join_ack(LinkJoinState<Entry>& state, std::expected<std::string, zadazi::base::DynError> identity) {
  if (!identity) return;
  std::lock_guard lock(state.mutex);
  if (state.users == 0) return;
  state.admit(std::move(*identity));
}

}  // namespace orvalis::runtime_impl
