// The history import over real zlib blobs: stream failures, the conversation's settings, and the
// per-message steps with their counters.
#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>

#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/history_sync.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/web_message_info.schema.h"
#include "worker/internal/history_import.h"

namespace velmora::backend::worker::testing {
namespace {

namespace ms = message_schema;
namespace k = content::kind;
using Raw = std::vector<std::uint8_t>;

const std::string kDirect = "15550001111@s.whatsapp.net";
const std::string kGroup = "120363000@g.us";

// Deflated in pieces, so that a huge plain text never sits in memory whole.
Raw deflate_stream(const std::function<bool(Raw&)>& next_piece) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK);
  Raw out, piece, buffer(65536);
  bool more = true;
  while (more) {
    piece.clear();
    more = next_piece(piece);
    z.next_in = piece.data();
    z.avail_in = static_cast<uInt>(piece.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      EXPECT_NE(deflate(&z, more ? Z_NO_FLUSH : Z_FINISH), Z_STREAM_ERROR);
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}
Raw deflate(const Raw& plain) {
  return deflate_stream([&](Raw& piece) {
    piece = plain;
    return false;
  });
}

Raw blob_of(const ms::HistorySync& h) { return deflate(h.encode_to_vec()); }

ms::HistorySyncMessage element(std::string id, std::int64_t t, std::optional<ms::Message> body, bool from_me = false,
                               std::string chat = kDirect) {
  ms::HistorySyncMessage e;
  auto& w = e.message.emplace();
  auto& key = w.key.emplace();
  key.remote_jid = std::move(chat);
  key.from_me = from_me;
  key.id = std::move(id);
  w.timestamp = t;
  if (body) w.message = std::move(*body);
  return e;
}
ms::Message text(std::string t) {
  ms::Message m;
  m.text = std::move(t);
  return m;
}

HistoryChat import_one(ms::HistorySyncConversation c) {
  ms::HistorySync h;
  h.conversations.push_back(std::move(c));
  auto imported = import_history_blob(blob_of(h));
  EXPECT_TRUE(imported) << (imported ? "" : imported.error());
  if (!imported || imported->chats.size() != 1) {
    ADD_FAILURE() << "one chat expected";
    return {};
  }
  return std::move(imported->chats[0]);
}
HistoryChat import_messages(std::vector<ms::HistorySyncMessage> messages, std::string chat = kDirect) {
  ms::HistorySyncConversation c;
  c.chat_jid = std::move(chat);
  c.messages = std::move(messages);
  return import_one(std::move(c));
}

TEST(HistoryImport, BlobsThatAreNotHistoryGiveAnErrorAndNoChats) {
  const Raw not_zlib = {'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'};
  auto a = import_history_blob(not_zlib);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().rfind("Failed to decompress history sync data: ", 0), 0u) << a.error();

  // One conversation field that claims more than the limit and inflates past it.
  std::size_t sent = 0;
  const std::size_t total = kHistoryInflateLimit + 65536;
  Raw header = {0x12};
  for (std::uint64_t v = total; ; v >>= 7) {
    header.push_back(static_cast<std::uint8_t>(v >= 0x80 ? (v & 0x7F) | 0x80 : v));
    if (v < 0x80) break;
  }
  const Raw huge = deflate_stream([&](Raw& piece) {
    if (sent == 0) piece = header;
    const std::size_t n = std::min<std::size_t>(1 << 20, total - sent);
    piece.resize(piece.size() + n, 0);
    sent += n;
    return sent < total;
  });
  auto b = import_history_blob(huge);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().rfind("Failed to decompress history sync data: ", 0), 0u) << b.error();
}

TEST(HistoryImport, AConversationsSettingsAreCarried) {
  struct Row {
    std::optional<std::int64_t> field12, field5;
    std::int64_t latest;
  };
  for (const auto& r : {Row{300, 200, 300}, Row{std::nullopt, 200, 200}, Row{std::nullopt, std::nullopt, 0}}) {
    ms::HistorySyncConversation c;
    c.chat_jid = kDirect;
    c.field12 = r.field12;
    c.field5 = r.field5;
    const auto chat = import_one(c);
    EXPECT_EQ(chat.latest, r.latest);
    EXPECT_TRUE(chat.entries.empty());
    EXPECT_EQ(chat.diagnostics.entries, 0u);
  }
  struct Mute {
    std::int64_t field;
    std::int64_t seconds;
  };
  for (const auto& m : {Mute{1700000000000, 1700000000}, Mute{1700000000, 1700000000}, Mute{-5, 0}, Mute{0, 0}}) {
    ms::HistorySyncConversation c;
    c.chat_jid = kDirect;
    c.mute_end_time = m.field;
    EXPECT_EQ(import_one(c).muted_until, MutedUntil{m.seconds}) << m.field;
  }
  ms::HistorySyncConversation c;
  c.chat_jid = kGroup;
  c.name = "Old name";
  c.preferred_name = "  ";
  c.pin_timestamp = 1700000000;
  c.field11 = 1;
  c.archived = true;
  c.unread_count = 4;
  c.field39 = "123@lid";
  c.field42 = kDirect;
  const auto chat = import_one(c);
  EXPECT_EQ(chat.name, std::optional<std::string>("Old name"));
  EXPECT_EQ(chat.pinned_at_ms, std::optional<std::int64_t>(1700000000000));
  EXPECT_EQ(chat.more_on_phone, std::optional<bool>(false));
  EXPECT_EQ(chat.archived, std::optional<bool>(true));
  EXPECT_EQ(chat.count_6, std::optional<std::uint32_t>(4));
  EXPECT_FALSE(chat.muted_until.has_value());
  EXPECT_EQ(chat.address_39, std::optional<std::string>("123@lid"));
}

TEST(HistoryImport, MessagesWithoutKeyOrBodyAreCountedAndMissedCallsKept) {
  auto no_envelope = ms::HistorySyncMessage{};
  auto empty_id = element("", 10, text("x"));
  auto stub = [](std::string id, std::int32_t type, bool future) {
    auto e = element(std::move(id), 20, std::nullopt);
    e.message->stub_kind = type;
    if (future) e.message->futureproof_body = "x";
    return e;
  };
  auto call = stub("C1", 46, false);
  call.message->key->participant = "15550002222@s.whatsapp.net";
  const auto chat = import_messages({no_envelope, empty_id, call, stub("S2", 2, true), element("T1", 30, text("hi"))});
  EXPECT_EQ(chat.diagnostics.entries, 5u);
  EXPECT_EQ(chat.diagnostics.missing_envelope, 1u);
  EXPECT_EQ(chat.diagnostics.missing_key, 1u);
  EXPECT_EQ(chat.diagnostics.missing_body, 1u);
  EXPECT_EQ(chat.diagnostics.ciphertext_stubs, 1u);
  EXPECT_EQ(chat.diagnostics.futureproof_body, 1u);
  ASSERT_EQ(chat.entries.size(), 2u);
  const auto* c = std::get_if<k::Call>(&chat.entries[0].content);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->video);
  EXPECT_TRUE(c->group);
  EXPECT_EQ(c->status, settings::CallStatus::Missed);
  EXPECT_EQ(chat.entries[0].sender, std::optional<std::string>("15550002222@s.whatsapp.net"));
  EXPECT_EQ(chat.entries[1].id, "T1");
  EXPECT_EQ(chat.latest, 30);
}

TEST(HistoryImport, EditsRevokesAndReactionsBecomeWhatTheyAct) {
  ms::Message snapshot;
  auto& edit = snapshot.protocol_message.emplace();
  edit.type = 14;
  edit.key.emplace().id = "T1";
  edit.edited_message.emplace().text = "edited";
  ms::Message revoke;
  auto& r = revoke.protocol_message.emplace();
  r.type = 0;
  r.key.emplace().id = "T2";
  ms::Message blank;
  auto& b = blank.reaction_message.emplace();
  b.key.emplace().id = "T1";
  b.text = "  ";
  ms::Message late;
  auto& l = late.reaction_message.emplace();
  l.key.emplace().id = "T1";
  l.text = "👍";
  const auto chat = import_messages({element("E9", 40, snapshot), element("V1", 41, revoke), element("R1", 42, blank),
                                     element("R2", 9223372036854776, late)});
  ASSERT_EQ(chat.entries.size(), 1u);
  EXPECT_EQ(chat.entries[0].id, "T1");
  EXPECT_TRUE(chat.entries[0].edited);
  EXPECT_EQ(std::get<k::Text>(chat.entries[0].content).text, "edited");
  EXPECT_EQ(chat.diagnostics.edit_snapshots, 1u);
  EXPECT_EQ(chat.diagnostics.rekeyed_edit_snapshots, 1u);
  EXPECT_EQ(chat.revoked_ids, std::vector<std::string>{"T2"});
  EXPECT_EQ(chat.diagnostics.other_protocol, 1u);
  ASSERT_EQ(chat.reactions.size(), 2u);
  EXPECT_EQ(std::get<std::string>(chat.reactions[0].body), "");
  EXPECT_EQ(chat.reactions[0].time_ms, 42000);
  EXPECT_EQ(std::get<std::string>(chat.reactions[1].body), "👍");
  EXPECT_EQ(chat.reactions[1].time_ms, std::numeric_limits<std::int64_t>::max());
}

TEST(HistoryImport, StatusFollowsTheReceiptsOutsideGroups) {
  struct Row {
    std::string chat;
    bool from_me;
    std::optional<std::int32_t> status;
    std::optional<std::int64_t> delivered, read;
    std::uint8_t expected;
  };
  const Row rows[] = {
      {kDirect, true, 2, std::nullopt, 5, 4},
      {kGroup, true, 2, std::nullopt, 5, 2},
      {kDirect, true, std::nullopt, 7, std::nullopt, 3},
      {kDirect, true, 4, std::nullopt, std::nullopt, 4},
      {kDirect, true, 0, std::nullopt, 5, 6},
      {kDirect, false, 5, std::nullopt, std::nullopt, 5},
      {kDirect, false, 3, std::nullopt, std::nullopt, 0},
  };
  for (const auto& row : rows) {
    auto e = element("M", 50, text("x"), row.from_me, row.chat);
    e.message->status = row.status;
    if (row.delivered || row.read) {
      auto& receipt = e.message->receipts.emplace_back();
      receipt.field1 = kDirect;
      receipt.field2 = row.delivered;
      receipt.field3 = row.read;
    }
    const auto chat = import_messages({e}, row.chat);
    ASSERT_EQ(chat.entries.size(), 1u);
    EXPECT_EQ(chat.entries[0].status, row.expected) << row.chat << " " << row.status.value_or(-1);
  }
}

TEST(HistoryImport, ARepliesQuoteAndTheChunksPairsAreRead) {
  ms::Message reply;
  auto& t = reply.text_message.emplace();
  t.text = "answer";
  auto& ctx = t.context_info.emplace();
  ctx.quoted_message_id = "T1";
  ctx.quoted_sender = kDirect;
  ctx.quoted_message.emplace().text = "question";
  ms::HistorySync h;
  auto& c = h.conversations.emplace_back();
  c.chat_jid = kDirect;
  c.messages.push_back(element("T2", 60, reply, true));
  auto& named = h.field7.emplace_back();
  named.field1 = kDirect;
  named.field2 = "Alice";
  h.field7.emplace_back().field1 = "no name";
  auto& empty = h.field7.emplace_back();
  empty.field1 = "";
  empty.field2 = "";
  auto& pair = h.field15.emplace_back();
  pair.field1 = kDirect;
  pair.field2 = "123@lid";
  auto imported = import_history_blob(blob_of(h));
  ASSERT_TRUE(imported) << imported.error();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(imported->name_pairs, (Pairs{{kDirect, "Alice"}, {"", ""}}));
  EXPECT_EQ(imported->address_pairs, (Pairs{{"123@lid", kDirect}}));
  ASSERT_EQ(imported->chats.size(), 1u);
  const auto& e = imported->chats[0].entries.at(0);
  ASSERT_TRUE(e.quote);
  EXPECT_EQ(e.quote->id, "T1");
  EXPECT_EQ(e.quote->preview, "question");
  EXPECT_EQ(e.quote->labelled, std::optional<bool>(false));
  EXPECT_FALSE(e.raw.empty());
}

}  // namespace
}  // namespace velmora::backend::worker::testing
