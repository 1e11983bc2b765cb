#include "zadazi/messages/message_secret.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message_schema/bot_metadata.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/text_message.schema.h"
#include "test_bytes.h"

namespace zadazi::messages {
namespace {

using test_bytes::Bytes;
using test_bytes::counting;
using test_bytes::hex;

// Inputs of the known answers below (computed with an independent HKDF and AES-GCM).
const Bytes kSecret = counting(32);
const Bytes kIv = counting(12, 100);
constexpr std::string_view kTargetId = "3EB0ABCDEF";
constexpr std::string_view kTargetSender = "111@s.whatsapp.net";
constexpr std::string_view kAuthor = "222@lid";

MsgSecretContext context(MsgSecretUseCase use_case) { return {kTargetId, kTargetSender, kAuthor, use_case}; }

std::string message_of(const DynError& e) { return std::string(e.message()); }

TEST(MessageSecret, LabelsAndAssociatedData) {
  const std::string_view labels[] = {"Poll Vote",  "Enc Reaction", "Enc Comment",     "Report Token", "Event Response",
                                     "Event Edit", "Poll Edit",    "Poll Add Option", "Message Edit"};
  for (std::uint8_t i = 0; i < 9; ++i) {
    const auto use_case = static_cast<MsgSecretUseCase>(i);
    EXPECT_EQ(label(use_case), labels[i]);
    const bool binds = use_case == MsgSecretUseCase::PollVote || use_case == MsgSecretUseCase::EventResponse;
    EXPECT_EQ(binds_associated_data(use_case), binds) << labels[i];
    const Bytes aad = use_case_associated_data(context(use_case));
    if (binds) {
      EXPECT_EQ(std::string(aad.begin(), aad.end()), std::string("3EB0ABCDEF\0"
                                                                 "222@lid",
                                                                 18));
    } else {
      EXPECT_TRUE(aad.empty());
    }
  }
}

TEST(MessageSecret, KeyDerivationKnownAnswers) {
  const auto vote = derive_use_case_key(kSecret, context(MsgSecretUseCase::PollVote));
  ASSERT_TRUE(vote);
  EXPECT_EQ(Bytes(vote->view().begin(), vote->view().end()),
            hex("b8f05934fdf6fa08949ec8d9fecd00ca5a42f1537887f10f681e1646c6fe5d5e"));
  const auto reaction = derive_use_case_key(kSecret, context(MsgSecretUseCase::EncReaction));
  ASSERT_TRUE(reaction);
  EXPECT_EQ(Bytes(reaction->view().begin(), reaction->view().end()),
            hex("42ba5248a1229523725bf3a357b9fa48f618763607de621f2ce5e3f33a4e821c"));

  // Swapping the two addresses changes the key.
  const auto swapped = derive_use_case_key(kSecret, {kTargetId, kAuthor, kTargetSender, MsgSecretUseCase::PollVote});
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(*swapped == *vote);

  for (const std::size_t bad : {0u, 31u, 33u}) {
    const auto r = derive_use_case_key(counting(bad), context(MsgSecretUseCase::PollVote));
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), "Invalid messageSecret size: expected 32, got " + std::to_string(bad));
  }
}

TEST(MessageSecret, AddonDecryptionKnownAnswersAndChecksInOrder) {
  const Bytes vote_ct = hex("d90139c442419cb033643bfb816f2954aacd1ed1f6a7");
  const auto pt = decrypt_addon(vote_ct, kIv, kSecret, context(MsgSecretUseCase::PollVote));
  ASSERT_TRUE(pt) << message_of(pt.error());
  EXPECT_EQ(*pt, hex("0a02aabb0a00"));

  struct Case {
    const char* name;
    Bytes ciphertext;
    Bytes iv;
    Bytes secret;
    MsgSecretContext ctx;
    std::string error;
  };
  Bytes flipped = vote_ct;
  flipped[0] ^= 1;
  const std::vector<Case> cases = {
      {"short IV before all", Bytes(3), counting(8), counting(5), context(MsgSecretUseCase::PollVote),
       "Invalid IV size: expected 12, got 8"},
      {"15 bytes before the key", Bytes(15), kIv, counting(5), context(MsgSecretUseCase::PollVote),
       "Encrypted payload too short: need at least 16 bytes for tag, got 15"},
      {"secret length from the derivation", vote_ct, kIv, counting(31), context(MsgSecretUseCase::PollVote),
       "Invalid messageSecret size: expected 32, got 31"},
      {"tampered", flipped, kIv, kSecret, context(MsgSecretUseCase::PollVote), "Addon GCM tag verification failed"},
      {"other author (bound as data)",
       vote_ct,
       kIv,
       kSecret,
       {kTargetId, kTargetSender, "333@lid", MsgSecretUseCase::PollVote},
       "Addon GCM tag verification failed"},
      {"other use case", vote_ct, kIv, kSecret, context(MsgSecretUseCase::EventResponse),
       "Addon GCM tag verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decrypt_addon(c.ciphertext, c.iv, c.secret, c.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), c.error);
  }

  // The tag alone opens to an empty plaintext.
  const auto empty =
      decrypt_addon(hex("a9f805f6f9430a32d91677ef97ac6ecf"), kIv, kSecret, context(MsgSecretUseCase::EncReaction));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(MessageSecret, EncryptRoundTripsWithFreshIvs) {
  const Bytes plaintext = {1, 2, 3};
  const auto a = encrypt_addon(plaintext, kSecret, context(MsgSecretUseCase::EventResponse));
  const auto b = encrypt_addon(plaintext, kSecret, context(MsgSecretUseCase::EventResponse));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ciphertext.size(), plaintext.size() + 16);
  EXPECT_NE(a->iv, b->iv);
  const auto back = decrypt_addon(a->ciphertext, a->iv, kSecret, context(MsgSecretUseCase::EventResponse));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plaintext);
  // A reaction binds no associated data: opening it under the same key inputs works without any.
  const auto r = encrypt_addon(plaintext, kSecret, context(MsgSecretUseCase::EncReaction));
  ASSERT_TRUE(r);
  EXPECT_TRUE(decrypt_addon(r->ciphertext, r->iv, kSecret, context(MsgSecretUseCase::EncReaction)));

  const auto bad = encrypt_addon(plaintext, counting(16), context(MsgSecretUseCase::EncReaction));
  ASSERT_FALSE(bad);
  EXPECT_EQ(message_of(bad.error()), "Invalid messageSecret size: expected 32, got 16");
}

TEST(MessageSecret, PollVotes) {
  const std::vector<Bytes> options = {counting(32, 1), counting(32, 2)};
  const Bytes encoded = encode_poll_vote(options);
  ASSERT_EQ(encoded.size(), 2u * 34u);
  EXPECT_EQ(encoded[0], 0x0A);
  EXPECT_EQ(encoded[1], 32);

  const auto sealed = encrypt_poll_vote(options, kSecret, kTargetId, kTargetSender, kAuthor);
  ASSERT_TRUE(sealed);
  const auto opened = decrypt_poll_vote(sealed->ciphertext, sealed->iv, kSecret, kTargetId, kTargetSender, kAuthor);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, options);

  const auto none = encrypt_poll_vote({}, kSecret, kTargetId, kTargetSender, kAuthor);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ciphertext.size(), 16u);
  const auto none_opened = decrypt_poll_vote(none->ciphertext, none->iv, kSecret, kTargetId, kTargetSender, kAuthor);
  ASSERT_TRUE(none_opened);
  EXPECT_TRUE(none_opened->empty());

  const auto known = decrypt_poll_vote(hex("d90139c442419cb033643bfb816f2954aacd1ed1f6a7"), kIv, kSecret, kTargetId,
                                       kTargetSender, kAuthor);
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, (std::vector<Bytes>{{0xaa, 0xbb}, {}}));

  const auto short_secret = decrypt_poll_vote(Bytes(16), kIv, counting(31), kTargetId, kTargetSender, kAuthor);
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(message_of(short_secret.error()), "message_secret must be 32 bytes, got 31");
  // The encrypt side leaves the length check to the derivation.
  const auto enc_short = encrypt_poll_vote(options, counting(31), kTargetId, kTargetSender, kAuthor);
  ASSERT_FALSE(enc_short);
  EXPECT_EQ(message_of(enc_short.error()), "Invalid messageSecret size: expected 32, got 31");
}

TEST(MessageSecret, PollVotePayloadDecoding) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::vector<Bytes>> expected;  // none: a decode error
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::vector<Bytes>{}},
      {"other fields skipped", hex("10051a01ff0a01aa1d01020304"), std::vector<Bytes>{{0xaa}}},
      {"field 1 as a varint", hex("0801"), std::nullopt},
      {"truncated length", hex("0a05aabb"), std::nullopt},
      {"truncated key", hex("80"), std::nullopt},
      {"group left open", hex("13"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_poll_vote(c.payload);
    if (!c.expected) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << message_of(r.error());
    EXPECT_EQ(*r, *c.expected);
  }
  const auto wrong = decode_poll_vote(hex("0801"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(message_of(wrong.error()), message_schema::DecodeError::wire_type_mismatch(1, 2, 0).message());
}

TEST(MessageSecret, Reactions) {
  const auto known = decrypt_enc_reaction(hex("361a64ea4d91813b2600a188981565cbea408438f651ad45472e61e9e3"), kIv,
                                          kSecret, kTargetId, kTargetSender, kAuthor);
  ASSERT_TRUE(known) << message_of(known.error());
  EXPECT_EQ(known->text, "\xF0\x9F\x91\x8D");
  EXPECT_EQ(known->sender_timestamp_ms, 1700000000000);
  EXPECT_FALSE(known->key);

  const auto sealed = encrypt_enc_reaction("ok", 42, kSecret, kTargetId, kTargetSender, kAuthor);
  ASSERT_TRUE(sealed);
  const auto opened = decrypt_enc_reaction(sealed->ciphertext, sealed->iv, kSecret, kTargetId, kTargetSender, kAuthor);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text, "ok");
  EXPECT_EQ(opened->sender_timestamp_ms, 42);

  for (const auto& r : {encrypt_enc_reaction("x", 1, counting(33), kTargetId, kTargetSender, kAuthor)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), "message_secret must be 32 bytes, got 33");
  }
  const auto bad = decrypt_enc_reaction(Bytes(3), counting(8), counting(33), kTargetId, kTargetSender, kAuthor);
  ASSERT_FALSE(bad);
  EXPECT_EQ(message_of(bad.error()), "message_secret must be 32 bytes, got 33");  // checked before the IV
}

TEST(MessageSecret, CommentsAndSecretEncryptedMessages) {
  // A comment: a whole Message under "Enc Comment".
  message_schema::Message comment;
  comment.text = "nice";
  const auto comment_bytes = comment.encode_to_vec();
  const auto sealed = encrypt_addon(comment_bytes, kSecret, context(MsgSecretUseCase::EncComment));
  ASSERT_TRUE(sealed);
  const auto opened = decrypt_enc_comment(sealed->ciphertext, sealed->iv, kSecret, kTargetId, kTargetSender, kAuthor);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text, "nice");
  // A plaintext that is no Message comes back as the decoder's error.
  const auto junk = encrypt_addon(Bytes{0x0a, 0x05}, kSecret, context(MsgSecretUseCase::EncComment));
  ASSERT_TRUE(junk);
  const auto junk_opened = decrypt_enc_comment(junk->ciphertext, junk->iv, kSecret, kTargetId, kTargetSender, kAuthor);
  ASSERT_FALSE(junk_opened);
  EXPECT_EQ(message_of(junk_opened.error()),
            message_schema::DecodeError::of(message_schema::DecodeErrorKind::UnexpectedEnd).message());

  const auto edit = decrypt_secret_encrypted(hex("01305858e426ac810d15b04016fd36ecb504499279b82c50"), kIv, kSecret,
                                             MsgSecretUseCase::MessageEdit, kTargetId, kTargetSender, kAuthor);
  ASSERT_TRUE(edit) << message_of(edit.error());
  EXPECT_EQ(edit->text, "edited");

  const auto iv_wrong = decrypt_secret_encrypted(Bytes(20), counting(16), kSecret, MsgSecretUseCase::MessageEdit,
                                                 kTargetId, kTargetSender, kAuthor);
  ASSERT_FALSE(iv_wrong);
  EXPECT_EQ(message_of(iv_wrong.error()), "Invalid secret-encrypted IV length: expected 12, got 16");

  const auto undecodable_plain = encrypt_addon(Bytes{0xff}, kSecret, context(MsgSecretUseCase::PollEdit));
  ASSERT_TRUE(undecodable_plain);
  const auto undecodable = decrypt_secret_encrypted(undecodable_plain->ciphertext, undecodable_plain->iv, kSecret,
                                                    MsgSecretUseCase::PollEdit, kTargetId, kTargetSender, kAuthor);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(message_of(undecodable.error()).starts_with("Failed to decode inner secret-encrypted Message: "));
}

TEST(MessageSecret, BotMessages) {
  const Bytes ct = hex("4de3692ec4c9f2bde419c8dba3ef69c50873a50fce76fab5848012");
  const auto pt = decrypt_bot_message(kSecret, kIv, ct, kTargetId, kTargetSender, kAuthor);
  ASSERT_TRUE(pt) << pt.error().message();
  EXPECT_EQ(std::string(pt->begin(), pt->end()), "bot says hi");

  using Kind = BotMessageError::Kind;
  struct Case {
    const char* name;
    Bytes secret, iv, ciphertext;
    BotMessageError expected;
  };
  Bytes tampered = ct;
  tampered.back() ^= 0x80;
  const std::vector<Case> cases = {
      {"IV before secret", counting(5), counting(11), ct, {Kind::InvalidIvLength, 12, 11, {}}},
      {"short ciphertext before secret", counting(5), kIv, Bytes(15), {Kind::CiphertextTooShort, 16, 15, {}}},
      {"secret", counting(5), kIv, ct, {Kind::InvalidSecretLength, 32, 5, {}}},
      {"tampered", kSecret, kIv, tampered, {Kind::DecryptFailed, 0, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decrypt_bot_message(c.secret, c.iv, c.ciphertext, kTargetId, kTargetSender, kAuthor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  const auto other_id = decrypt_bot_message(kSecret, kIv, ct, "OTHER", kTargetSender, kAuthor);
  ASSERT_FALSE(other_id);
  EXPECT_EQ(other_id.error().kind, Kind::DecryptFailed);
}

TEST(MessageSecret, Triage) {
  using message_schema::Message;
  struct Case {
    const char* name;
    std::function<void(Message&)> build;
    bool bot_chat;
    MsgSecretKind expected;
  };
  const std::vector<Case> cases = {
      {"plain text", [](Message& m) { m.text = "hi"; }, false, MsgSecretKind::Plain},
      {"bot chat", [](Message& m) { m.text = "hi"; }, true, MsgSecretKind::Bot},
      {"poll 60 inside 37 inside 31",
       [](Message& m) {
         Message& in31 = m.field31.emplace().message.emplace();
         in31.view_once_wrapper_37.emplace().message.emplace().poll_creation_message_60.emplace();
       },
       false, MsgSecretKind::SecretBearing},
      {"poll 49", [](Message& m) { m.poll_creation_message.emplace(); }, false, MsgSecretKind::SecretBearing},
      {"poll 64", [](Message& m) { m.poll_creation_message_64.emplace(); }, false, MsgSecretKind::SecretBearing},
      {"event 75", [](Message& m) { m.event_message.emplace(); }, false, MsgSecretKind::SecretBearing},
      {"poll 111 is not secret-bearing", [](Message& m) { m.poll_creation_message_111.emplace(); }, false,
       MsgSecretKind::Plain},
      {"bot metadata in the message context",
       [](Message& m) {
         m.poll_creation_message.emplace();
         m.message_context_info.emplace().field7.emplace();
       },
       false, MsgSecretKind::Bot},
      {"bot metadata on the innermost message",
       [](Message& m) { m.wrapper_40.emplace().message.emplace().message_context_info.emplace().field7.emplace(); },
       false, MsgSecretKind::Bot},
      {"bot mentioned",
       [](Message& m) {
         m.text_message.emplace().context_info.emplace().mentioned_jids = {"13135550002@s.whatsapp.net"};
       },
       false, MsgSecretKind::Bot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    c.build(m);
    EXPECT_EQ(message_secret_kind(m, c.bot_chat), c.expected);
  }
}

}  // namespace
}  // namespace zadazi::messages
