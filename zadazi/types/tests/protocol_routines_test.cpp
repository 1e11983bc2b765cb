#include "zadazi/types/protocol_routines.h"

#include <gtest/gtest.h>

#include <vector>

namespace zadazi::types {
namespace {

TEST(WriteListHeader, Sizes) {
  struct Case {
    std::size_t count;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  const Case cases[] = {
      {0, {0}, true},
      {1, {248, 1}, true},
      {255, {248, 255}, true},
      {256, {249, 1, 0}, true},
      {65535, {249, 255, 255}, true},
      {65536, {}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out = {7};
    const auto r = write_list_header(out, c.count);
    EXPECT_EQ(r.has_value(), c.ok) << c.count;
    std::vector<std::uint8_t> expected = {7};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(out, expected) << c.count;
    if (!r) {
      EXPECT_EQ(r.error(), binary::BinaryError::invalid_node());
    }
  }
}

TEST(EventBus, UnsubscribeRebuildsListAndMask) {
  auto bus = std::make_shared<EventBus>();
  EventMask a, b;
  a.set(3);
  b.set(100);
  const auto id_a = bus->subscribe(a, nullptr);
  const auto id_b = bus->subscribe(b, nullptr);
  EXPECT_TRUE(bus->wants(3));
  EXPECT_TRUE(bus->wants(100));
  const auto before = bus->handlers();

  EXPECT_FALSE(EventBus::unsubscribe(bus, 999));
  EXPECT_EQ(bus->handlers(), before);  // unknown id: the very same list

  EXPECT_TRUE(EventBus::unsubscribe(bus, id_a));
  EXPECT_FALSE(bus->wants(3));
  EXPECT_TRUE(bus->wants(100));
  ASSERT_EQ(bus->handlers()->size(), 1u);
  EXPECT_EQ((*bus->handlers())[0]->id, id_b);
  EXPECT_EQ(before->size(), 2u);  // readers holding the old list keep it whole

  EXPECT_TRUE(EventBus::unsubscribe(bus, id_b));
  EXPECT_TRUE(bus->handlers()->empty());
  EXPECT_EQ(bus->union_mask(), EventMask{});
  EXPECT_FALSE(EventBus::unsubscribe(bus, id_b));

  std::weak_ptr<EventBus> gone = bus;
  bus.reset();
  EXPECT_FALSE(EventBus::unsubscribe(gone, id_a));
}

TEST(Privacy, FindsFirstEntryOfCategory) {
  const std::vector<PrivacySetting> list = {
      {"all", privacy_category_from_wire("last")},
      {"none", privacy_category_from_wire("readreceipts")},
      {"x", privacy_category_from_wire("futurething")},
      {"all", privacy_category_from_wire("readreceipts")},
  };
  const auto* rr = find_privacy_setting(list, PrivacyCategoryName::ReadReceipts);
  ASSERT_NE(rr, nullptr);
  EXPECT_EQ(rr->value, "none");
  const auto* free = find_privacy_setting(list, std::string("futurething"));
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(free->value, "x");
  EXPECT_EQ(find_privacy_setting(list, PrivacyCategoryName::Online), nullptr);
  EXPECT_EQ(find_privacy_setting(list, std::string("FutureThing")), nullptr);
  for (int i = 0; i <= static_cast<int>(PrivacyCategoryName::Defense); ++i) {
    const auto name = static_cast<PrivacyCategoryName>(i);
    EXPECT_EQ(privacy_category_from_wire(privacy_category_wire_name(name)), PrivacyCategory(name));
  }
}

TEST(AbProps, TrackedCodes) {
  const std::int32_t tracked[] = {865,   909,   996,   997,   3234,  4746,  4991,  9435,  9666,
                                  10518, 11261, 11262, 14303, 15313, 15491, 16329, 17731, 18405,
                                  18406, 18786, 20798, 24941, 25034, 30084, 31113};
  for (const auto code : tracked) EXPECT_TRUE(is_tracked_ab_prop(code)) << code;
  for (const std::int32_t code : {0, -865, 864, 866, 998, 31114, 2147483647})
    EXPECT_FALSE(is_tracked_ab_prop(code)) << code;
}

TEST(MediaTransferDescriptor, AlternateFlagOnly) {
  const binary::Jid jid("1", binary::JidServer::Pn);
  const auto plain = MediaTransferDescriptor::create(jid, 5);
  const auto alt = MediaTransferDescriptor::create_alternate(jid, 5);
  EXPECT_FALSE(plain.alternate);
  EXPECT_TRUE(alt.alternate);
  EXPECT_EQ(plain.jid, alt.jid);
  EXPECT_EQ(plain.value, alt.value);
}

}  // namespace
}  // namespace zadazi::types
