#include "zadazi/libsignal/protocol/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "helpers.h"
#include "internal/prim.h"

namespace zadazi::libsignal::engine {
namespace {

using C = EngineError::Code;
using protocol::put_varint;
using test::bytes_of;
using test::cat;
using test::from_hex;
using test::key_of;

std::vector<std::uint8_t> field(std::uint8_t tag, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out{tag};
  put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
std::vector<std::uint8_t> pub(std::uint8_t tag, std::uint8_t fill) {
  return cat({{tag, 0x21, 0x05}, bytes_of(32, fill)});
}

PairwiseState sample_state() {
  auto s = PairwiseState::create(key_of(1), key_of(2), Secret32(key_of(3)), 11, 22);
  RatchetChain send;
  send.ratchet_key = key_of(4);
  send.chain_key = Secret32(key_of(5));
  send.private_key = Secret32(key_of(6));
  send.index = 4;
  s.sending_chain = send;
  s.add_receiver_chain(key_of(7), Secret32(key_of(8)));
  auto& rc = s.receiver_chains.back();
  rc.apply_lookup(*rc.lookup_message_key(3, 2000));
  auto& store = rc.keys_mut();
  MessageKeyMaterial m{Secret32(key_of(0x41)), Secret32(key_of(0x42)), Secret<16>(key_of(0x43))};
  store.push_back({100, m});
  store.push_back({101, std::make_shared<const SharedMaterial>(SharedMaterial{Secret32(key_of(0x44)), m})});
  rc.stored_key_limit = 3000;
  s.core_mut().base_key = key_of(9);
  s.core_mut().pending_key_exchange = from_hex("0801");
  auto p = std::make_shared<PendingPreKey>();
  p->pre_key_id = 3;
  p->signed_pre_key_id = 0xFFFFFFFFu;
  p->base_key = key_of(9);
  s.pending_pre_key = p;
  return s;
}

std::vector<std::uint8_t> encode(const SessionRecord& r, const std::optional<ReservationToken>& t = std::nullopt) {
  std::vector<std::uint8_t> out;
  encode_session_record(r, t, out);
  return out;
}

TEST(SessionCodecTest, RoundTripIsByteExact) {
  SessionRecord r;
  r.current = sample_state();
  SessionRecord older;
  older.current = sample_state();
  r.promote_state(sample_state());
  const std::vector<std::uint8_t> first = encode(r);
  auto back = decode_session_record(first, std::nullopt);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(encode(*back), first);
  const auto& s = *back->current;
  EXPECT_EQ(s.sending_chain->index, 4u);
  ASSERT_TRUE(s.sending_chain->private_key.has_value());
  EXPECT_EQ(s.receiver_chains.back().stored_count(), 5u);
  EXPECT_EQ(*s.receiver_chains.back().stored_key_limit, 3000u);
  EXPECT_TRUE(std::holds_alternative<MessageKeyMaterial>((*s.receiver_chains.back().message_keys)[3].source));
  EXPECT_EQ(*s.pending_pre_key->signed_pre_key_id, 0xFFFFFFFFu);
  EXPECT_EQ(back->archived_count(), 1u);
  std::size_t len = session_structure_len(s);
  std::vector<std::uint8_t> structure;
  encode_session_structure(s, structure);
  EXPECT_EQ(structure.size(), len);
  // The signed pre-key id 0xFFFFFFFF is written as a 10-byte varint.
  const std::vector<std::uint8_t> ten = from_hex("18ffffffffffffffffff01");
  EXPECT_NE(std::search(structure.begin(), structure.end(), ten.begin(), ten.end()), structure.end());
}

TEST(SessionCodecTest, EmptyAndStructureErrors) {
  auto empty = decode_session_record({}, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->current.has_value());
  EXPECT_EQ(empty->archived, nullptr);
  EXPECT_FALSE(empty->reservation_ceiling.has_value());
  EXPECT_EQ(decode_session_structure({}).error(), EngineError::encoding("missing required field"));

  const std::vector<std::uint8_t> core = cat({pub(0x12, 1), pub(0x1A, 2), field(0x22, bytes_of(32, 3))});
  struct Row {
    const char* name;
    std::vector<std::uint8_t> structure;
    std::optional<EngineError> error;
  };
  const Row rows[] = {
      {"minimal", core, std::nullopt},
      {"key 0x06", cat({{0x12, 0x21, 0x06}, bytes_of(32, 1), pub(0x1A, 2), field(0x22, bytes_of(32, 3))}),
       EngineError::encoding("invalid public key")},
      {"raw key", cat({field(0x12, bytes_of(32, 1)), pub(0x1A, 2), field(0x22, bytes_of(32, 3))}), std::nullopt},
      {"empty key", cat({field(0x12, {}), pub(0x1A, 2), field(0x22, bytes_of(32, 3))}),
       EngineError::encoding("invalid public key")},
      {"root 31", cat({pub(0x12, 1), pub(0x1A, 2), field(0x22, bytes_of(31, 3))}),
       EngineError::encoding("invalid byte length")},
      {"version not varint", cat({core, field(0x0A, {})}), EngineError::encoding("expected varint")},
      {"overflow", cat({core, from_hex("288080808010")}), EngineError::encoding("u32 overflow")},
      {"receiver private 5", cat({core, field(0x3A, cat({pub(0x0A, 4), field(0x12, bytes_of(5, 1))}))}), std::nullopt},
      {"sending private 5", cat({core, field(0x32, cat({pub(0x0A, 4), field(0x12, bytes_of(5, 1))}))}),
       EngineError::encoding("invalid byte length")},
      {"sending private empty", cat({core, field(0x32, cat({pub(0x0A, 4), field(0x12, {})}))}), std::nullopt},
      {"pending pre-key id not varint", cat({core, field(0x4A, cat({pub(0x12, 9), field(0x1A, {})}))}),
       EngineError::encoding("signed prekey id")},
      {"pending without base", cat({core, field(0x4A, {0x08, 0x01})}), EngineError::encoding("missing required field")},
      {"bad key exchange", cat({core, field(0x42, {0x0B})}), EngineError::encoding("unsupported wire type")},
  };
  for (const auto& r : rows) {
    auto s = decode_session_structure(r.structure);
    if (r.error) {
      ASSERT_FALSE(s.has_value()) << r.name;
      EXPECT_EQ(s.error(), *r.error) << r.name << ": " << s.error().message();
    } else {
      EXPECT_TRUE(s.has_value()) << r.name << ": " << s.error().message();
    }
  }
  auto noprivate = decode_session_structure(cat({core, field(0x32, cat({pub(0x0A, 4), field(0x12, {})}))}));
  EXPECT_FALSE(noprivate->sending_chain->private_key.has_value());
  EXPECT_TRUE(noprivate->sending_chain->closed);  // no stored chain key
}

TEST(SessionCodecTest, MessageKeyForms) {
  const std::vector<std::uint8_t> core = cat({pub(0x12, 1), pub(0x1A, 2), field(0x22, bytes_of(32, 3))});
  auto chain_with = [&](const std::vector<std::uint8_t>& key) {
    return cat({core, field(0x3A, cat({pub(0x0A, 4), field(0x22, key)}))});
  };
  const std::vector<std::uint8_t> ck = field(0x12, bytes_of(32, 1)), mk = field(0x1A, bytes_of(32, 2)),
                                  iv = field(0x22, bytes_of(16, 3));
  const std::vector<std::uint8_t> seed32 = cat({{0xA2, 0x06, 0x20}, bytes_of(32, 4)});
  const std::vector<std::uint8_t> seed31 = cat({{0xA2, 0x06, 0x1F}, bytes_of(31, 4)});
  struct Row {
    const char* name;
    std::vector<std::uint8_t> key;
    int kind;  // 0 seed, 1 material, 2 shared, -1 error
  };
  const Row rows[] = {
      {"material", cat({{0x08, 0x01}, ck, mk, iv}), 1},
      {"material, short seed", cat({ck, mk, iv, seed31}), 1},
      {"shared", cat({ck, mk, iv, seed32}), 2},
      {"seed, short cipher key", cat({field(0x12, bytes_of(31, 1)), mk, iv, seed32}), 0},
      {"no seed", cat({field(0x12, bytes_of(31, 1)), mk, iv}), -1},
  };
  for (const auto& r : rows) {
    auto s = decode_session_structure(chain_with(r.key));
    if (r.kind < 0) {
      EXPECT_EQ(s.error(), EngineError::encoding("missing required field")) << r.name;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << r.name << ": " << s.error().message();
    EXPECT_EQ(static_cast<int>((*s->receiver_chains[0].message_keys)[0].source.index()), r.kind) << r.name;
  }
}

TEST(SessionCodecTest, RecordFieldsAndArchiveLimit) {
  SessionRecord r;
  r.current = sample_state();
  std::vector<std::uint8_t> structure;
  encode_session_structure(sample_state(), structure);
  std::vector<std::uint8_t> two_current = cat({field(0x0A, structure), field(0x0A, structure)});
  EXPECT_TRUE(decode_session_record(two_current, std::nullopt).has_value());
  std::vector<std::uint8_t> many;
  for (int i = 0; i < 40; ++i) many = cat({many, field(0x12, structure)});
  many = cat({many, {0x10, 0x01}});  // the 41st is not even length-delimited
  auto forty = decode_session_record(many, std::nullopt);
  ASSERT_TRUE(forty.has_value()) << forty.error().message();
  EXPECT_EQ(forty->archived_count(), 40u);
  EXPECT_EQ(decode_session_record(from_hex("a00601a00602"), std::nullopt).error(),
            EngineError::encoding("duplicate reservation ceiling"));
  auto zero = decode_session_record(from_hex("a00600"), std::nullopt);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero->reservation_ceiling, 0u);
  EXPECT_TRUE(encode(*zero).empty());
  EXPECT_EQ(decode_session_record(from_hex("0a05"), std::nullopt).error(), EngineError::encoding("truncated field"));
  EXPECT_EQ(decode_session_record(from_hex("0801"), std::nullopt).error(), EngineError::encoding("expected bytes"));
  EXPECT_TRUE(decode_session_record(from_hex("1801"), std::nullopt).has_value());  // unknown field ignored
}

ReservationToken token_of(std::uint8_t fill) {
  ReservationToken t;
  t.fill(fill);
  return t;
}

TEST(SessionCodecTest, ReservationRepairOnLoad) {
  struct Row {
    std::uint32_t index;
    std::uint32_t ceiling;
    bool closed;
    bool same_token;
    std::optional<EngineError> error;
    std::uint32_t index_after;
  };
  const Row rows[] = {
      {4, 10, false, false, std::nullopt, 10},
      {4, 2004, false, false, std::nullopt, 2004},
      {4, 2005, false, false, EngineError::encoding("reservation burn exceeds limit"), 0},
      {12, 10, false, false, std::nullopt, 12},
      {4, 2005, false, true, std::nullopt, 4},
      {4, 10, true, false, C::MissingSessionOrKey, 0},
      {10, 10, true, false, std::nullopt, 10},
  };
  for (const auto& r : rows) {
    SessionRecord rec;
    rec.current = sample_state();
    rec.current->sending_chain->index = r.index;
    rec.current->sending_chain->closed = r.closed;
    rec.reservation_ceiling = r.ceiling;
    const std::vector<std::uint8_t> bytes = encode(rec, token_of(1));
    auto back = decode_session_record(bytes, r.same_token ? token_of(1) : token_of(2));
    if (r.error) {
      ASSERT_FALSE(back.has_value()) << r.index << "/" << r.ceiling;
      EXPECT_EQ(back.error(), *r.error);
      continue;
    }
    ASSERT_TRUE(back.has_value()) << r.index << "/" << r.ceiling << ": " << back.error().message();
    EXPECT_EQ(back->current->sending_chain->index, r.index_after);
    EXPECT_EQ(back->reservation_confirmed, r.same_token);
    EXPECT_EQ(back->reservation_token.has_value(), r.same_token);
    if (!r.closed && r.index_after > r.index) {
      Secret32 ck(key_of(5));
      for (auto i = r.index; i < r.index_after; ++i) ck = prim_internal::chain_key_next(ck);
      EXPECT_TRUE(back->current->sending_chain->chain_key == ck);
    }
  }
  // Two tokens, or one of 15 bytes: no token, not confirmed.
  const std::vector<std::uint8_t> tok16 = cat({{0xAA, 0x06, 0x10}, bytes_of(16, 0)});
  const std::vector<std::uint8_t> tok15 = cat({{0xAA, 0x06, 0x0F}, bytes_of(15, 0)});
  for (const std::vector<std::uint8_t>& tail : {cat({tok16, tok16}), tok15}) {
    auto back = decode_session_record(cat({from_hex("a0060a"), tail}), token_of(0));
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->reservation_token.has_value());
    EXPECT_FALSE(back->reservation_confirmed);
  }
  auto one = decode_session_record(cat({from_hex("a0060a"), tok16}), token_of(0));
  EXPECT_TRUE(one->reservation_confirmed);
}

SenderKeyState sender_state(std::uint32_t id, std::uint32_t iteration) {
  SenderKeyState s;
  s.chain_id = id;
  s.iteration = iteration;
  s.chain_key = Secret32(key_of(static_cast<std::uint8_t>(id)));
  s.signing_public = key_of(0x50);
  return s;
}

TEST(SenderKeyCodecTest, RecordsAndRepair) {
  SenderKeyRecord r;
  for (std::uint32_t id = 1; id <= 5; ++id) r.states.push_back(sender_state(id, 3));
  r.states[0].signing_private = Secret32(key_of(0x51));
  auto& keys =
      const_cast<SenderMessageKeyList&>(*(r.states[1].message_keys = std::make_shared<SenderMessageKeyList>()));
  keys.push_back({1, Secret32(key_of(0x61))});
  r.recovery_policy = true;
  r.reservation_ceiling = 7;
  const std::vector<std::uint8_t> bytes = encode_sender_key_record(r, token_of(1));
  auto same = decode_sender_key_record(bytes, token_of(1));
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(same->states[0].iteration, 3u);
  EXPECT_TRUE(same->recovery_policy);
  EXPECT_EQ(encode_sender_key_record(*same, token_of(1)), bytes);
  auto other = decode_sender_key_record(bytes, token_of(2));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->states[0].iteration, 7u);
  Secret32 ck(key_of(1));
  for (int i = 0; i < 4; ++i) ck = prim_internal::chain_key_next(ck);
  EXPECT_TRUE(other->states[0].chain_key == ck);
  EXPECT_EQ(other->states[1].iteration, 3u);
  EXPECT_FALSE(other->reservation_token.has_value());
  EXPECT_EQ(other->states[1].stored_count(), 1u);
  ASSERT_TRUE(other->states[0].signing_private.has_value());

  // A sixth state is not looked at.
  auto six = decode_sender_key_record(cat({bytes, {0x08, 0x01}}), std::nullopt);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->states.size(), 5u);

  SenderKeyRecord far;
  far.states.push_back(sender_state(1, 0));
  far.reservation_ceiling = 2001;
  EXPECT_EQ(decode_sender_key_record(encode_sender_key_record(far, std::nullopt), std::nullopt).error(),
            EngineError::encoding("sender reservation burn exceeds limit"));
  far.reservation_ceiling = 2000;
  EXPECT_TRUE(decode_sender_key_record(encode_sender_key_record(far, std::nullopt), std::nullopt).has_value());

  EXPECT_TRUE(decode_sender_key_record({}, std::nullopt)->states.empty());
  EXPECT_EQ(decode_sender_key_record(from_hex("b00602"), std::nullopt).error(),
            EngineError::encoding("invalid sender-key recovery policy"));
  EXPECT_EQ(decode_sender_key_record(from_hex("b00601b00601"), std::nullopt).error(),
            EngineError::encoding("duplicate sender-key recovery policy"));
  SenderKeyRecord clear;
  clear.states.push_back(sender_state(1, 0));
  const std::vector<std::uint8_t> c = encode_sender_key_record(clear, std::nullopt);
  EXPECT_NE(c[c.size() - 3], 0xB0);

  // A 31-byte signing private key loads as no private key.
  const std::vector<std::uint8_t> state = cat({{0x08, 0x01},
                                               field(0x12, cat({{0x08, 0x00}, field(0x12, bytes_of(32, 1))})),
                                               field(0x1A, cat({pub(0x0A, 2), field(0x12, bytes_of(31, 3))}))});
  auto odd = decode_sender_key_record(field(0x0A, state), std::nullopt);
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  EXPECT_FALSE(odd->states[0].signing_private.has_value());
}

TEST(PreKeyCodecTest, RecordsAndErrors) {
  EXPECT_EQ(decode_pre_key_record({}).error(), EngineError::encoding("missing required field"));
  EXPECT_EQ(decode_signed_pre_key_record({}).error(), EngineError::encoding("missing required field"));
  PreKeyRecord p;
  p.id = 300;
  p.key_pair = KeyPair{curve::PublicKey(key_of(1)), curve::PrivateKey(key_of(2))};
  const std::vector<std::uint8_t> pb = serialize_pre_key_record(p);
  EXPECT_EQ(pb.size(), 3u + 34 + 34);
  auto back = decode_pre_key_record(pb);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, 300u);
  EXPECT_TRUE(back->key_pair.private_key == p.key_pair.private_key);

  SignedPreKeyRecord s;
  s.id = 5;
  s.key_pair = KeyPair{curve::PublicKey(key_of(3)), curve::PrivateKey(key_of(4))};
  s.signature.fill(0x77);
  s.timestamp = 1700000000;
  auto sb = decode_signed_pre_key_record(serialize_signed_pre_key_record(s));
  ASSERT_TRUE(sb.has_value());
  EXPECT_EQ(sb->timestamp, 1700000000u);
  const std::vector<std::uint8_t> base =
      cat({{0x08, 0x05}, field(0x12, bytes_of(32, 3)), field(0x1A, bytes_of(32, 4))});
  EXPECT_EQ(decode_signed_pre_key_record(cat({base, field(0x22, bytes_of(63, 1))})).error(),
            EngineError::encoding("invalid byte length"));
  EXPECT_EQ(decode_signed_pre_key_record(cat({base, field(0x22, bytes_of(64, 1)), {0x28, 0x01}})).error(),
            EngineError::encoding("timestamp must be fixed64"));
  EXPECT_EQ(decode_signed_pre_key_record(cat({base, field(0x22, bytes_of(64, 1))}))->timestamp, 0u);
}

}  // namespace
}  // namespace zadazi::libsignal::engine

namespace zadazi::libsignal::engine {
namespace {

std::vector<std::uint8_t> read_seed(const char* name) {
  const std::string path = std::string(ZADAZI_PROTOCOL_CORPUS) + name;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<std::uint8_t> out;
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  return std::vector<std::uint8_t>(out.begin() + (out.empty() ? 0 : 1), out.end());
}

// The seeds of the decoder fuzz target are well-formed, so that fuzzing starts from deep inputs.
TEST(FuzzSeedTest, SeedsDecode) {
  const std::optional<ReservationToken> none;
  auto session = decode_session_record(read_seed("session_record"), none);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(session->archived_count(), 1u);
  ASSERT_TRUE(session->current.has_value());
  EXPECT_EQ(session->current->receiver_chains[0].stored_count(), 2u);
  auto unconfirmed = decode_session_record(read_seed("session_unconfirmed"), none);
  ASSERT_TRUE(unconfirmed.has_value()) << unconfirmed.error().message();
  ASSERT_TRUE(unconfirmed->current.has_value() && unconfirmed->current->sending_chain.has_value());
  EXPECT_EQ(unconfirmed->current->sending_chain->index, 10u);
  auto sender = decode_sender_key_record(read_seed("sender_key_record"), none);
  ASSERT_TRUE(sender.has_value()) << sender.error().message();
  ASSERT_FALSE(sender->states.empty());
  EXPECT_EQ(sender->states[0].iteration, 7u);
  EXPECT_TRUE(decode_pre_key_record(read_seed("pre_key")).has_value());
  EXPECT_TRUE(decode_signed_pre_key_record(read_seed("signed_pre_key")).has_value());
  EXPECT_TRUE(protocol::SignalMessage::from_slice(read_seed("signal_message")).has_value());
  EXPECT_TRUE(
      protocol::parse_ciphertext_message(zadazi::base::Bytes::copy_from(read_seed("prekey_message"))).has_value());
  EXPECT_TRUE(protocol::SenderKeyMessage::from_bytes(zadazi::base::Bytes::copy_from(read_seed("sender_key_message")))
                  .has_value());
  EXPECT_TRUE(
      protocol::SenderKeyDistributionMessage::from_bytes(zadazi::base::Bytes::copy_from(read_seed("distribution")))
          .has_value());
  EXPECT_FALSE(decode_session_record(read_seed("truncated_record"), none).has_value());
}

}  // namespace
}  // namespace zadazi::libsignal::engine
