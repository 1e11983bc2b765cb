// The stand-in's stanza codec against the client's: known bytes, the same bytes from both encoders for a
// table and seeded random nodes, both decoders agreeing on every encoding and on mutated bytes, and the
// stand-in's typed decode errors.
#include <gtest/gtest.h>

#include <random>

#include "velmora_test/chat_server/stanza.h"
#include "zadazi/base/service_values.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/stream.h"
#include "zadazi/binary/token.h"

namespace velmora_test::chat_server {
namespace {

namespace bin = zadazi::binary;
namespace service = zadazi::base::service;

bin::Node to_client(const Node& n) {
  bin::Node out(n.tag);
  for (const auto& [k, v] : n.attrs) {
    if (const auto* a = std::get_if<Address>(&v)) {
      auto server = bin::jid_server_from_name(a->server);
      EXPECT_TRUE(server.has_value()) << a->server;
      out.attrs.push_back(
          {bin::SmallString(k),
           bin::NodeValue::jid(bin::Jid(a->user, server.value_or(bin::JidServer::Pn), 0, a->device, a->integrator))});
    } else {
      out.attrs.push_back({bin::SmallString(k), bin::NodeValue::text(bin::SmallString(std::get<std::string>(v)))});
    }
  }
  if (const auto* b = n.bytes()) out.content = bin::ByteContent(*b);
  if (const auto* t = n.text()) out.content = bin::SmallString(*t);
  if (const auto* kids = n.children()) {
    std::vector<bin::Node> c;
    for (const auto& k : *kids) c.push_back(to_client(k));
    out.content = std::move(c);
  }
  return out;
}

Node from_client(const bin::NodeRef& n) {
  Node out{std::string(n.tag.view())};
  for (const auto& a : n.attrs) {
    if (a.value.is_jid()) {
      const auto p = a.value.jid_parts();
      out.attrs.emplace_back(std::string(a.key.view()),
                             Address{std::string(p.user), std::string(bin::jid_server_name(p.server)), p.device,
                                     p.integrator, Address::Form::Auto});
    } else {
      out.attrs.emplace_back(std::string(a.key.view()), std::string(a.value.text_view()));
    }
  }
  if (const auto* b = n.bytes()) out.content = Bytes(b->begin(), b->end());
  if (const auto* t = n.text()) out.content = std::string(t->view());
  if (const auto* kids = n.children()) {
    Node::Children c;
    for (const auto& k : *kids) c.push_back(from_client(k));
    out.content = std::move(c);
  }
  return out;
}

// What a reader must get back from an encoding of `n`: texts written as bytes read back as bytes,
// address-shaped texts as addresses and an empty child list (written as null) as no content, so compare
// content by its bytes, attribute values by text form, and an empty list like none.
bool reads_as(const Node& got, const Node& sent, std::string& why) {
  if (got.tag != sent.tag) return why = "tag " + got.tag + " vs " + sent.tag, false;
  if (got.attrs.size() != sent.attrs.size()) return why = "attribute count of <" + sent.tag + ">", false;
  for (size_t i = 0; i < sent.attrs.size(); ++i) {
    if (got.attrs[i].first != sent.attrs[i].first) return why = "key " + got.attrs[i].first, false;
    if (got.attr_text(got.attrs[i].first) != sent.attr_text(sent.attrs[i].first))
      return why = "value of " + sent.attrs[i].first + " in <" + sent.tag + ">", false;
  }
  auto flat = [](const Node& n) -> std::optional<std::string> {
    if (const auto* b = n.bytes()) return std::string(b->begin(), b->end());
    if (const auto* t = n.text()) return *t;
    return std::nullopt;
  };
  if (flat(got) != flat(sent)) return why = "content of <" + sent.tag + ">", false;
  auto has_kids = [](const Node& n) { return n.children() && !n.children()->empty(); };
  if (has_kids(got) != has_kids(sent)) return why = "children of <" + sent.tag + ">", false;
  if (has_kids(sent)) {
    if (got.children()->size() != sent.children()->size()) return why = "child count of <" + sent.tag + ">", false;
    for (size_t i = 0; i < sent.children()->size(); ++i)
      if (!reads_as((*got.children())[i], (*sent.children())[i], why)) return false;
  }
  return true;
}

// Both encoders give the same bytes; both decoders read them alike; for canonical texts the reading is
// what was sent.
void check_agreement(const Node& n, bool canonical = true) {
  SCOPED_TRACE(to_xml(n));
  auto ours = encode_node(n);
  ASSERT_TRUE(ours.has_value()) << codec_error_name(ours.error());
  auto theirs = bin::marshal_node(to_client(n));
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
  ASSERT_EQ(theirs->front(), 0x00);
  EXPECT_EQ(to_hex(*ours), to_hex(std::span(*theirs).subspan(1)));

  auto by_us = decode_node(*ours);
  ASSERT_TRUE(by_us.has_value()) << by_us.error().message();
  auto by_them = bin::unmarshal_node(*ours);
  ASSERT_TRUE(by_them.has_value()) << by_them.error().message();
  EXPECT_EQ(to_xml(from_client(*by_them)), to_xml(*by_us));
  EXPECT_EQ(from_client(*by_them), *by_us);
  std::string why;
  if (canonical) {
    EXPECT_TRUE(reads_as(*by_us, n, why)) << why << "\n got " << to_xml(*by_us);
  }
}

Node text_node(std::string text) { return Node("zz", {}, std::move(text)); }

const std::string kPn(service::kPnServer);

std::string repeat_hex(std::string_view byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte;
  return s;
}

TEST(ChatServerStanzaTest, KnownBytes) {
  for (const char* word : {"zz", "zy", "123", "12345", "A1"})
    ASSERT_FALSE(bin::token_index_lookup(word).has_value()) << word << " is a token";
  ASSERT_EQ(find_token(kPn), (std::pair<int, std::uint8_t>{-1, 3}));
  struct Row {
    const char* name;
    Node node;
    std::string hex;
  };
  const std::vector<Row> rows = {
      {"no attributes, no content", Node("zz"), "f801fc027a7a"},
      {"empty text", text_node(""), "f802fc027a7afc00"},
      {"empty bytes", Node("zz", {}, Bytes{}), "f802fc027a7afc00"},
      {"empty child list", Node("zz", {}, Node::Children{}), "f802fc027a7a00"},
      {"nibble-packed", text_node("12345"), "f802fc027a7aff8312345f"},
      {"hex-packed", text_node("A1"), "f802fc027a7afb01a1"},
      {"128 bytes go as bytes", text_node(std::string(128, '1')), "f802fc027a7afc80" + repeat_hex("31", 128)},
      {"a 20-bit length", Node("zz", {}, Bytes(300, 0xAB)), "f802fc027a7afd00012c" + repeat_hex("ab", 300)},
      {"address with a device", Node("zz", {{"zy", Address{"123", kPn, 3}}}), "f803fc027a7afc027a79f70003ff82123f"},
      {"address-shaped text", Node("zz", {{"zy", "123@" + kPn}}), "f803fc027a7afc027a79faff82123f03"},
      {"device too big stays in the user", Node("zz", {{"zy", "123:300@" + kPn}}),
       "f803fc027a7afc027a79fafc073132333a33303003"},
      {"agent suffix dropped", Node("zz", {{"zy", "123.2@" + kPn}}), "f803fc027a7afc027a79faff82123f03"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bytes = encode_node(row.node);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(to_hex(*bytes), row.hex);
  }
}

TEST(ChatServerStanzaTest, BothCodecsAgreeOnATable) {
  std::vector<Node> canonical = {
      Node("iq", {{"id", std::string("1.2-3")}, {"type", std::string("get")}, {"xmlns", std::string("w:p")}},
           Node::Children{Node("ping")}),
      Node("message", {{"to", Address{"15551230000", kPn}}, {"id", std::string("3EB0C0FFEE")}},
           std::string("hello there")),
      Node("receipt", {{"from", Address{"123456789", "lid", 12}},
                       {"participant", Address{"99", "hosted", 4}},
                       {"recipient", Address{"7", "hosted.lid", 200}},
                       {"group", Address{"12345-678", "g.us"}}}),
      Node("call",
           {{"from", Address{"u", "interop", 3, 9}}, {"to", Address{"bot1", "bot"}}, {"bare", Address{"", kPn}}}),
      Node("texts", {{"a", "12345:3@" + kPn},
                     {"b", std::string("77@lid")},
                     {"e", std::string(60, '9')},
                     {"f", std::string("ABCDEF0123")},
                     {"g", std::string("abc")},
                     {"h", std::string("ünïcödé")},
                     {"i", std::string(49, 'x')},
                     {"j", std::string("")}}),
      Node("bytes", {}, Bytes(70000, 0x5A)),
      Node("deep", {}, Node::Children{Node("a", {}, Node::Children{Node("b", {}, Node::Children{Node("c")})})}),
  };
  Node::Children kids;
  for (int i = 0; i < 300; ++i) kids.push_back(Node("item", {{"n", std::to_string(i)}}));
  canonical.emplace_back("wide", std::vector<std::pair<std::string, Value>>{}, std::move(kids));
  for (const auto& n : canonical) check_agreement(n);
  // Forms a reader sees differently from what was written (agent dropped, legacy server name, a device
  // that the server's form cannot carry): the bytes must still agree.
  const std::vector<Node> rewritten = {
      Node("texts", {{"c", "1_5@" + kPn},
                     {"d", "x@" + std::string(service::kLegacyPnServer)},
                     {"k", std::string("123:5@g.us")},
                     {"l", "9:0@" + kPn}}),
      Node("call", {{"msgr", Address{"m", "msgr", 5}}, {"group", Address{"1-2", "g.us", 3}}}),
  };
  for (const auto& n : rewritten) check_agreement(n, false);
}

// Random nodes from texts of every class the encoder distinguishes.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Node node(int depth) {
    Node n(text(false));
    const int attrs = pick(0, 4);
    for (int i = 0; i < attrs; ++i) {
      std::string key = text(false);
      if (pick(0, 4) == 0) {
        n.attrs.emplace_back(key, address());
      } else {
        n.attrs.emplace_back(key, text(true));
      }
    }
    switch (pick(0, depth > 0 ? 3 : 2)) {
      case 0:
        break;
      case 1:
        n.content = random_bytes(static_cast<size_t>(pick(0, 300)));
        break;
      case 2:
        n.content = text(true);
        break;
      default: {
        Node::Children kids;
        const int count = pick(0, 4);
        for (int i = 0; i < count; ++i) kids.push_back(node(depth - 1));
        n.content = std::move(kids);
      }
    }
    return n;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string from(std::string_view alphabet, int lo, int hi) {
    std::string s;
    const int n = pick(lo, hi);
    for (int i = 0; i < n; ++i)
      s.push_back(alphabet[static_cast<size_t>(pick(0, static_cast<int>(alphabet.size()) - 1))]);
    return s;
  }
  std::string text(bool any) {
    switch (pick(0, any ? 9 : 3)) {
      case 0:
        return std::string(bin::single_byte_token(static_cast<std::uint8_t>(pick(1, 235))));
      case 1:
        return std::string(
            bin::dictionary_token(static_cast<std::uint8_t>(pick(0, 3)), static_cast<std::uint8_t>(pick(0, 255))));
      case 2:
        return from("abcdefghijklmnopqrstuvwxyz_:", 1, 12);
      case 3:
        return from("0123456789-.", 1, 20);
      case 4:
        return from("0123456789ABCDEF", 1, 127);
      case 5:
        return from("0123456789", 40, 200);
      case 6: {
        // Devices only where the address form carries them, so the text reads back unchanged.
        const int server = pick(0, 5);
        const bool device = server < 4 && pick(0, 1);
        return from("0123456789", 1, 15) + (device ? ":" + std::to_string(pick(1, 300)) : "") + "@" +
               std::string(std::array<std::string_view, 6>{service::kPnServer, "lid", "hosted", "hosted.lid",
                                                           service::kGroupServer, "broadcast"}[server]);
      }
      case 7:
        return "";
      case 8: {
        // Whole characters of one to four bytes.
        static constexpr std::array<std::string_view, 6> kChars = {"a", "é", "€", "𝄞", "z", " "};
        std::string out = "ñ";
        const int n = pick(0, 30);
        for (int i = 0; i < n; ++i) out += kChars[static_cast<size_t>(pick(0, 5))];
        return out;
      }
      default:
        return from("abcdefghijklmnopqrstuvwxyz ", 49, 140);
    }
  }
  Address address() {
    static constexpr std::array<std::string_view, 9> kServers = {
        "lid", "hosted", "hosted.lid", "g.us", "broadcast", "newsletter", "bot", "call", "msgr"};
    Address a;
    a.user = pick(0, 5) == 0 ? "" : from("0123456789", 1, 20);
    a.server = pick(0, 2) == 0 ? std::string(service::kPnServer) : std::string(kServers[pick(0, 8)]);
    const bool device_form = a.server == kPn || a.server == "lid" || a.server == "hosted" || a.server == "hosted.lid";
    a.device = static_cast<std::uint16_t>(!device_form || pick(0, 3) == 0 ? 0 : pick(1, 255));
    if (pick(0, 5) == 0) {
      a.server = "interop";
      a.integrator = static_cast<std::uint16_t>(pick(1, 60000));
      if (a.user.empty()) a.user = "1";
    }
    return a;
  }
  std::mt19937 rng_;
};

TEST(ChatServerStanzaTest, BothCodecsAgreeOnRandomNodes) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator g(seed);
    check_agreement(g.node(3));
    if (HasFatalFailure()) return;
  }
}

TEST(ChatServerStanzaTest, BothDecodersAcceptAndRefuseTheSameMutatedBytes) {
  std::mt19937 rng(20240601);
  int accepted = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    Generator g(seed);
    const auto clean = encode_node(g.node(2));
    ASSERT_TRUE(clean.has_value());
    for (int m = 0; m < 20; ++m) {
      Bytes bytes = *clean;
      auto at = [&] { return std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng); };
      switch (rng() % 3) {
        case 0:
          bytes[at()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          bytes.resize(at());
          break;
        default:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at()), static_cast<std::uint8_t>(rng()));
      }
      auto ours = decode_node(bytes);
      auto theirs = bin::unmarshal_node(bytes);
      ASSERT_EQ(ours.has_value(), theirs.has_value())
          << "seed " << seed << " bytes " << to_hex(bytes)
          << "\n ours: " << (ours ? to_xml(*ours) : ours.error().message())
          << "\n theirs: " << (theirs ? bin::node_log_summary(*theirs) : theirs.error().message());
      if (ours) {
        ++accepted;
        EXPECT_EQ(from_client(*theirs), *ours) << to_hex(bytes);
      }
    }
  }
  EXPECT_GT(accepted, 100);  // the mutations must not all be refusals
}

TEST(ChatServerStanzaTest, DecodeErrorsAreTyped) {
  struct Row {
    const char* name;
    std::string hex;
    CodecError error;
  };
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += "f802fc0161f801";
  const std::vector<Row> rows = {
      {"empty input", "", CodecError::UnexpectedEof},
      {"null list header", "00", CodecError::InvalidNode},
      {"list of size 0", "f800", CodecError::InvalidNode},
      {"missing size", "f8", CodecError::UnexpectedEof},
      {"unused marker as header", "f0", CodecError::InvalidToken},
      {"null tag", "f80100", CodecError::InvalidNode},
      {"unused marker as tag", "f801f2", CodecError::InvalidToken},
      {"null key", "f8030100fc0161", CodecError::NonStringKey},
      {"tag not UTF-8", "f801fc02c328", CodecError::InvalidUtf8},
      {"nibble 12", "f801ff81c1", CodecError::InvalidToken},
      {"AD domain 0x83", "f80301fc0161f783000101", CodecError::BadAddress},
      {"pair with an unknown server", "f80301fc0161fa01fc0378797a", CodecError::BadAddress},
      {"address inside an address", "f80301fc0161fafa010301", CodecError::InvalidToken},
      {"binary length beyond the end", "f802fc0161fc05616263", CodecError::UnexpectedEof},
      {"bytes after the node", "f8010100", CodecError::LeftoverData},
      {"129 levels", deep + "01", CodecError::TooDeep},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bytes = from_hex(row.hex);
    ASSERT_TRUE(bytes.has_value());
    auto n = decode_node(*bytes);
    ASSERT_FALSE(n.has_value()) << to_xml(*n);
    EXPECT_EQ(n.error().error, row.error) << n.error().message();
    EXPECT_FALSE(bin::unmarshal_node(*bytes).has_value()) << "the client's decoder accepts it";
  }
}

TEST(ChatServerStanzaTest, CompressedStanzasReadOnBothSides) {
  const Node n("message", {{"id", std::string("z1")}}, std::string(5000, 'q'));
  auto frame = encode_stanza(n, true);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->front(), 0x02);
  EXPECT_LT(frame->size(), 200u);
  auto ours = decode_stanza(*frame);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  auto body = bin::unpack_frame(zadazi::base::Bytes::copy_from(*frame));
  ASSERT_TRUE(body.has_value()) << body.error().message();
  auto theirs = bin::unmarshal_node(body->span());
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(from_client(*theirs), *ours);
  Bytes bad = *frame;
  bad.resize(bad.size() / 2);
  auto cut = decode_stanza(bad);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().error, CodecError::BadCompression);
}

}  // namespace
}  // namespace velmora_test::chat_server
