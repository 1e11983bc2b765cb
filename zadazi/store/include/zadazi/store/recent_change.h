// Whether a user's entries changed since a reader's position: the check the device registry makes before it
// trusts what it synchronised for the account's own devices.
#pragma once

#include <cstdint>

#include "zadazi/keys/protocol_address.h"
#include "zadazi/store/change_journal.h"

namespace zadazi::store {

// A reader's view of a journal: the journal, the last sequence number the reader saw, and whether only the
// changes written with an open-write marker (bit 63 set) count.
struct JournalView {
  ChangeJournal& journal;
  std::uint64_t cutoff = 0;
  bool marked_only = false;
};

// True when an entry after the cutoff names the address's user: the address name without its device
// suffix, cut to its user part, hashed as the journal's writers hash it.
[[nodiscard]] bool journal_has_recent_change(const JournalView& view, const keys::ProtocolAddress& address);

}  // namespace zadazi::store
