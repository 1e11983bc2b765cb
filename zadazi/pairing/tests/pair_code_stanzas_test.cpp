#include "zadazi/pairing/pair_code_stanzas.h"

#include <gtest/gtest.h>
#include <platform/log/testing.h>

#include <array>

namespace zadazi::pairing {
namespace {

using binary::ByteContent;
using binary::Node;
using binary::NodeBuilder;

using Attrs = std::vector<std::pair<std::string, std::string>>;
Attrs attrs_of(const Node& n) {
  Attrs out;
  for (const auto& a : n.attrs) out.emplace_back(a.key.view(), a.value.as_str().view());
  return out;
}
std::vector<std::string> tags_of(const Node& n) {
  std::vector<std::string> out;
  for (const auto& c : *n.children()) out.emplace_back(c.tag.view());
  return out;
}

TEST(PairCodeStanzasTest, CompanionHelloAndFinish) {
  std::array<std::uint8_t, 32> noise{};
  noise.fill(3);
  const std::vector<std::uint8_t> wrapped(80, 7);
  for (bool push : {false, true}) {
    const Node iq = build_companion_hello_iq({.phone_digits = "15551234567",
                                              .noise_public = noise,
                                              .wrapped_ephemeral = wrapped,
                                              .platform_id = "1",
                                              .platform_display = "Chrome (Linux)",
                                              .show_push_notification = push},
                                             "12.3-4");
    EXPECT_EQ(attrs_of(iq), (Attrs{{"xmlns", "md"}, {"type", "set"}, {"to", "s.whatsapp.net"}, {"id", "12.3-4"}}));
    const Node& reg = iq.children()->at(0);
    EXPECT_EQ(reg.tag.view(), "link_code_companion_reg");
    EXPECT_EQ(attrs_of(reg), (Attrs{{"jid", "15551234567@s.whatsapp.net"},
                                    {"stage", "companion_hello"},
                                    {"should_show_push_notification", push ? "true" : "false"}}));
    EXPECT_EQ(tags_of(reg), (std::vector<std::string>{"link_code_pairing_wrapped_companion_ephemeral_pub",
                                                      "companion_server_auth_key_pub", "companion_platform_id",
                                                      "companion_platform_display", "link_code_pairing_nonce"}));
    EXPECT_EQ(std::get<ByteContent>(reg.children()->at(0).content), wrapped);
    EXPECT_EQ(std::get<ByteContent>(reg.children()->at(1).content), ByteContent(32, 3));
    EXPECT_EQ(std::get<ByteContent>(reg.children()->at(2).content), (ByteContent{'1'}));
    EXPECT_EQ(std::get<ByteContent>(reg.children()->at(4).content), (ByteContent{0}));
  }

  std::array<std::uint8_t, 32> identity{};
  identity.fill(9);
  const std::vector<std::uint8_t> bundle(156, 1);
  const std::vector<std::uint8_t> ref{'r', 'e', 'f'};
  const Node finish = build_companion_finish_iq("15551234567", bundle, identity, ref, "12.3-5");
  EXPECT_EQ(attrs_of(finish), (Attrs{{"xmlns", "md"}, {"type", "set"}, {"to", "s.whatsapp.net"}, {"id", "12.3-5"}}));
  const Node& reg = finish.children()->at(0);
  EXPECT_EQ(attrs_of(reg), (Attrs{{"jid", "15551234567@s.whatsapp.net"}, {"stage", "companion_finish"}}));
  EXPECT_EQ(tags_of(reg), (std::vector<std::string>{"link_code_pairing_wrapped_key_bundle", "companion_identity_public",
                                                    "link_code_pairing_ref"}));
  EXPECT_EQ(std::get<ByteContent>(reg.children()->at(2).content), ref);
}

TEST(PairCodeStanzasTest, PairingReferenceOfTheResponse) {
  auto reg = [](std::vector<Node> children) {
    return NodeBuilder("link_code_companion_reg").children(std::move(children)).build();
  };
  const Node good =
      NodeBuilder("iq").children({reg({NodeBuilder("link_code_pairing_ref").bytes_content({1, 2}).build()})}).build();
  EXPECT_EQ(read_pairing_ref(good), (std::vector<std::uint8_t>{1, 2}));
  const Node none[] = {
      NodeBuilder("iq").build(),
      NodeBuilder("iq").children({reg({})}).build(),
      NodeBuilder("iq").children({reg({NodeBuilder("link_code_pairing_ref").text_content("ref").build()})}).build(),
      // Only the first registration child is looked at.
      NodeBuilder("iq")
          .children({reg({}), reg({NodeBuilder("link_code_pairing_ref").bytes_content({1}).build()})})
          .build(),
      // ... and in it only the first reference.
      NodeBuilder("iq")
          .children({reg({NodeBuilder("link_code_pairing_ref").text_content("x").build(),
                          NodeBuilder("link_code_pairing_ref").bytes_content({1}).build()})})
          .build(),
  };
  for (const auto& n : none) EXPECT_FALSE(read_pairing_ref(n).has_value());
}

Node notification(std::string_view stage, std::vector<Node> children, std::optional<std::string> force = {}) {
  NodeBuilder reg("link_code_companion_reg");
  std::vector<std::pair<std::string, std::string>> attrs{{"stage", std::string(stage)}};
  if (force) attrs.emplace_back("force_manual_refresh", *force);
  reg.attrs(std::move(attrs));
  reg.children(std::move(children));
  return NodeBuilder("notification").children({reg.build()}).build();
}

TEST(PairCodeStanzasTest, Notifications) {
  auto child = [](std::string_view tag, std::size_t n) {
    return NodeBuilder(tag).bytes_content(ByteContent(n, 5)).build();
  };
  const Node hello =
      notification("primary_hello", {child("link_code_pairing_wrapped_primary_ephemeral_pub", 80),
                                     child("primary_identity_pub", 32), child("link_code_pairing_ref", 4)});
  auto read = read_primary_hello(hello);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->wrapped_primary_ephemeral.size(), 80u);
  EXPECT_EQ(read->pairing_ref, ByteContent(4, 5));
  EXPECT_FALSE(read_refresh_code(hello).has_value());
  EXPECT_FALSE(read_primary_hello(notification("primary_hello",
                                               {child("link_code_pairing_wrapped_primary_ephemeral_pub", 79),
                                                child("primary_identity_pub", 32), child("link_code_pairing_ref", 4)}))
                   .has_value());
  EXPECT_FALSE(read_primary_hello(notification("primary_hello",
                                               {child("link_code_pairing_wrapped_primary_ephemeral_pub", 80),
                                                child("primary_identity_pub", 33), child("link_code_pairing_ref", 4)}))
                   .has_value());
  EXPECT_FALSE(
      read_primary_hello(notification("primary_hello", {child("link_code_pairing_wrapped_primary_ephemeral_pub", 80),
                                                        child("primary_identity_pub", 32)}))
          .has_value());

  for (auto [force, expected] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false},
                                 {"true", true},
                                 {"TRUE", false},
                                 {"1", false}}) {
    auto refresh = read_refresh_code(notification("refresh_code", {child("link_code_pairing_ref", 2)}, force));
    ASSERT_TRUE(refresh.has_value());
    EXPECT_EQ(refresh->force_manual_refresh, expected);
  }
  EXPECT_FALSE(read_refresh_code(notification("refresh_code", {})).has_value());
}

TEST(PairCodeStanzasTest, DisplayCoercedOnceWhenNoOsIsNamed) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Trace);
  std::atomic<bool> warned{false};
  EXPECT_EQ(coerce_pair_display("Chrome (Mac OS)", warned), "Chrome (Mac OS)");
  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(coerce_pair_display("Velmora", warned), "Linux");
  EXPECT_EQ(coerce_pair_display("Haiku", warned), "Linux");
  auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "Client/PairCode");
  EXPECT_EQ(
      records[0].message,
      "companion_platform_display OS is not a recognized OS; coerced to \"Linux\" for pair-code (the server would "
      "reject a non-OS display with bad-request)");
}

}  // namespace
}  // namespace zadazi::pairing
