#include "zadazi/binary/address_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace zadazi::binary {
namespace {

// Equal keys must land in one hash-set entry; unequal ones must stay apart.
template <class Key>
void expect_rule(const Key& a, const Key& b, bool equal) {
  EXPECT_EQ(a == b, equal);
  std::unordered_set<Key, AddressKeyHash> set{a};
  EXPECT_EQ(set.contains(b), equal);
  if (equal) {
    EXPECT_EQ(AddressKeyHash{}(a), AddressKeyHash{}(b));
  }
}

TEST(AddressKeys, MessageKeysCompareTheirAddressesByTheAddressRule) {
  const Jid lid("100", JidServer::Lid, 0, 2);
  const Jid lid_agent("100", JidServer::Lid, 9, 2);
  const Jid msgr("100", JidServer::Messenger, 0, 2);
  const Jid msgr_agent("100", JidServer::Messenger, 9, 2);
  struct Row {
    MessageKey a, b;
    bool equal;
  };
  const Row rows[] = {
      {{lid, "3EB0"}, {lid, "3EB0"}, true},
      {{lid, "3EB0"}, {lid_agent, "3EB0"}, true},     // the agent does not count on LID
      {{msgr, "3EB0"}, {msgr_agent, "3EB0"}, false},  // it does on messenger
      {{lid, "3EB0"}, {lid, "3eb0"}, false},          // ids byte for byte
      {{lid, "3EB0"}, {lid, "3EB0 "}, false},
      {{lid, ""}, {lid, ""}, true},
      {{Jid("AB", JidServer::Pn), "x"}, {Jid("ab", JidServer::Pn), "x"}, false},
      {{Jid("1", JidServer::Pn, 0, 0, 1), "x"}, {Jid("1", JidServer::Pn, 0, 0, 2), "x"}, false},  // integrator
  };
  for (const Row& row : rows) expect_rule(row.a, row.b, row.equal);
}

TEST(AddressKeys, KeysWithASenderCompareBothAddresses) {
  const Jid group("120363", JidServer::Group);
  const Jid sender("100", JidServer::Lid, 0, 3);
  const Jid sender_agent("100", JidServer::Lid, 4, 3);
  struct Row {
    RetryReceiptKey a, b;
    bool equal;
  };
  const Row rows[] = {
      {{group, "M1", sender}, {group, "M1", sender}, true},
      {{group, "M1", sender}, {group, "M1", sender_agent}, true},
      {{group, "M1", sender}, {group, "M1", Jid("100", JidServer::Lid, 0, 4)}, false},
      {{group, "M1", sender}, {Jid("120363", JidServer::Group, 4), "M1", sender}, false},  // group agents count
      {{group, "M1", sender}, {group, "M2", sender}, false},
  };
  for (const Row& row : rows) expect_rule(row.a, row.b, row.equal);
}

TEST(AddressKeys, PendingStanzaKeysCompareGenerationAndRawId) {
  const Jid from("100", JidServer::Hosted, 0, 99);
  struct Row {
    PendingStanzaKey a, b;
    bool equal;
  };
  const Row rows[] = {
      {{from, 7, "A1"}, {Jid("100", JidServer::Hosted, 5, 99), 7, "A1"}, true},
      {{from, 7, "A1"}, {from, 8, "A1"}, false},
      {{from, 7, std::string("A\0", 2)}, {from, 7, "A"}, false},  // the whole byte text, zeros included
      {{from, 7, std::string("A\0", 2)}, {from, 7, std::string("A\0", 2)}, true},
  };
  for (const Row& row : rows) expect_rule(row.a, row.b, row.equal);
}

}  // namespace
}  // namespace zadazi::binary
