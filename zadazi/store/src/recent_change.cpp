#include "zadazi/store/recent_change.h"

#include "zadazi/store/address_map.h"

namespace zadazi::store {

bool journal_has_recent_change(const JournalView& view, const keys::ProtocolAddress& address) {
  const std::uint64_t h = journal_key_hash(address_user(address.name()));
  return view.journal.has_change_since(view.cutoff, h, view.marked_only);
}

}  // namespace zadazi::store
