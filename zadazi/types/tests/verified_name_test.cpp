#include "zadazi/types/verified_name.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zadazi::types {
namespace {

using binary::Node;
using binary::NodeBuilder;
using Bytes = std::vector<std::uint8_t>;

void varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void key(Bytes& out, unsigned field, unsigned wire) { varint(out, field << 3 | wire); }
void len_field(Bytes& out, unsigned field, const Bytes& body) {
  key(out, field, 2);
  varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}
void text_field(Bytes& out, unsigned field, std::string_view s) { len_field(out, field, Bytes(s.begin(), s.end())); }

Bytes details(std::uint64_t serial, std::string_view issuer, std::string_view name) {
  Bytes d;
  key(d, 1, 0);
  varint(d, serial);
  text_field(d, 2, issuer);
  text_field(d, 4, name);
  Bytes localized;
  text_field(localized, 1, "en");
  len_field(d, 8, localized);
  key(d, 10, 0);
  varint(d, 1700000000);
  text_field(d, 99, "unknown field");
  return d;
}

Bytes certificate(const Bytes& details_bytes) {
  Bytes c;
  len_field(c, 1, details_bytes);
  text_field(c, 2, std::string(64, 's'));
  text_field(c, 3, std::string(64, 't'));
  return c;
}

Node node_with(std::vector<std::pair<std::string_view, std::string>> attrs, std::optional<Bytes> bytes) {
  NodeBuilder b("verified_name");
  for (auto& [k, v] : attrs) b.attr_string_core(k, v);
  if (bytes) b.bytes_content(*bytes);
  return b.build();
}

TEST(VerifiedName, AttributesWinOverCertificate) {
  const Bytes cert = certificate(details(99, "cert-issuer", "Cert Name"));
  const auto v = parse_verified_name(node_with({{"name", "Attr"}, {"serial", "7"}, {"issuer", "smb"}}, cert));
  EXPECT_EQ(v.name, "Attr");
  EXPECT_EQ(v.serial, "7");
  EXPECT_EQ(v.issuer, "smb");
  EXPECT_EQ(v.certificate, cert);
}

TEST(VerifiedName, CertificateFillsWhatAttributesLack) {
  const Bytes cert = certificate(details(1234, "smb", "Bakery"));
  const auto v = parse_verified_name(node_with({}, cert));
  EXPECT_EQ(v.name, "Bakery");
  EXPECT_EQ(v.serial, "1234");
  EXPECT_EQ(v.issuer, "smb");
  // The view form reads the same.
  EXPECT_EQ(parse_verified_name(node_with({}, cert).as_node_ref()), v);
}

TEST(VerifiedName, UnreadableCertificatesKeepAttributesAndBytes) {
  Bytes wrong_type;  // field 1 as a varint
  key(wrong_type, 1, 0);
  varint(wrong_type, 5);
  Bytes bad_details;  // details whose serial is length-delimited
  text_field(bad_details, 1, "x");
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"garbage", {0xff, 0xff, 0xff}},
      {"truncated", {0x0a, 0x10, 0x01}},
      {"wrong wire type in certificate", wrong_type},
      {"wrong wire type in details", certificate(bad_details)},
      {"no details field",
       [] {
         Bytes c;
         text_field(c, 2, "sig");
         return c;
       }()},
  };
  for (const auto& c : cases) {
    const auto v = parse_verified_name(node_with({{"name", "Attr"}}, c.bytes));
    EXPECT_EQ(v.name, "Attr") << c.name;
    EXPECT_FALSE(v.serial.has_value()) << c.name;
    EXPECT_FALSE(v.issuer.has_value()) << c.name;
    EXPECT_EQ(v.certificate, c.bytes) << c.name;
  }
}

TEST(VerifiedName, NameChild) {
  std::vector<Node> children;
  children.push_back(NodeBuilder("other").text_content("no").build());
  children.push_back(NodeBuilder("name").text_content("Child Name").build());
  const auto v = parse_verified_name(NodeBuilder("verified_name").children(std::move(children)).build());
  EXPECT_EQ(v.name, "Child Name");
  EXPECT_FALSE(v.certificate.has_value());

  std::vector<Node> not_text;
  not_text.push_back(NodeBuilder("name").bytes_content({1, 2}).build());
  EXPECT_FALSE(parse_verified_name(NodeBuilder("verified_name").children(std::move(not_text)).build()).name);
  EXPECT_EQ(parse_verified_name(NodeBuilder("verified_name").build()), VerifiedName{});
}

TEST(VerifiedName, MutatedCertificatesNeverBreakTheReader) {
  const Bytes valid = certificate(details(1234, "smb", "Bakery"));
  std::mt19937 gen(2024);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = valid;
    const int edits = 1 + static_cast<int>(gen() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (gen() % 3) {
        case 0:
          b[gen() % b.size()] = static_cast<std::uint8_t>(gen());
          break;
        case 1:
          b.resize(gen() % (b.size() + 1));
          break;
        default:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(gen() % (b.size() + 1)), static_cast<std::uint8_t>(gen()));
      }
      if (b.empty()) b.push_back(0);
    }
    const auto v = parse_verified_name(node_with({}, b));
    ASSERT_EQ(v.certificate, b) << "round " << round;
  }
}

}  // namespace
}  // namespace zadazi::types
