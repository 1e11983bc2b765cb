// Our codec against libprotobuf's generated code for the same schema, on the payloads the client handles most: a
// reply with a link preview, a picture message, and a history-sync conversation. Both sides decode the same
// bytes; each side encodes, sizes and copies its own decoded value.
#include <benchmark/benchmark.h>

#include <string>

#include "message.pb.h"
#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/history_sync.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/text_message.schema.h"
#include "message_schema/web_message_info.schema.h"

namespace {

using namespace message_schema;

std::string bytes(std::size_t n, char c) { return std::string(n, c); }

void add_context(Message& m) {
  auto& mci = m.message_context_info.emplace();
  mci.message_secret = bytes(32, '\x5a');
}

Message text_message() {
  Message m;
  auto& t = m.text_message.emplace();
  t.text = "Have a look at this, it is what we talked about yesterday: https://example.org/articles/42";
  t.link_url = "https://example.org/articles/42";
  t.preview_title = "An article about the things we talked about";
  t.preview_description = "A longer description of the article, as the page gives it in its metadata.";
  auto& ctx = t.context_info.emplace();
  ctx.quoted_message_id = "3EB0C4F2A1B2C3D4E5F6";
  ctx.quoted_sender = "15551234567@s.whatsapp.net";
  ctx.quoted_message.emplace().text = "Did you read the article?";
  ctx.expiration = 604800;
  add_context(m);
  return m;
}

Message image_message() {
  Message m;
  auto& i = m.image_message.emplace();
  i.url = "https://mmg.example.net/v/t62.7118-24/12345678_1234567890123456_1234567890123456789_n.enc?ccb=11-4";
  i.mimetype = "image/jpeg";
  i.caption = "The view from the top";
  i.file_sha256 = bytes(32, '\x11');
  i.file_length = 183402;
  i.height = 1600;
  i.width = 1200;
  i.media_key = bytes(32, '\x22');
  i.file_enc_sha256 = bytes(32, '\x33');
  i.direct_path = "/v/t62.7118-24/12345678_1234567890123456_1234567890123456789_n.enc?ccb=11-4&oh=01_AdR";
  i.upload_time = 1718000000;
  i.thumbnail = bytes(3000, '\x44');
  i.context_info.emplace().expiration = 86400;
  add_context(m);
  return m;
}

HistorySyncConversation conversation(int messages) {
  HistorySyncConversation c;
  c.chat_jid = "120363025246125486@g.us";
  c.name = "Weekend plans";
  c.unread_count = 3;
  c.archived = false;
  for (int k = 0; k < messages; ++k) {
    auto& hm = c.messages.emplace_back();
    hm.history_order = k;
    auto& info = hm.message.emplace();
    auto& key = info.key.emplace();
    key.remote_jid = c.chat_jid;
    key.from_me = k % 3 == 0;
    key.id = "3EB0" + std::to_string(1000000 + k);
    key.participant = "1555123" + std::to_string(4000 + k % 7) + "@s.whatsapp.net";
    info.timestamp = 1718000000 + k * 37;
    info.status = 3;
    info.participant = key.participant;
    Message& body = info.message.emplace();
    if (k % 5 == 4) {
      body = image_message();
    } else if (k % 5 == 3) {
      body = text_message();
    } else {
      body.text = "Message number " + std::to_string(k) + ", short as most of them are.";
    }
  }
  return c;
}

template <typename Peer>
Peer peer_of(const Output& b) {
  Peer p;
  p.ParseFromArray(b.data(), static_cast<int>(b.size()));
  return p;
}

template <typename T, typename Peer>
void decode_ours(benchmark::State& state, const T& value) {
  const Output b = value.encode_to_vec();
  for (auto _ : state) benchmark::DoNotOptimize(T::decode(b));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.size()));
}

template <typename T, typename Peer>
void decode_peer(benchmark::State& state, const T& value) {
  const Output b = value.encode_to_vec();
  for (auto _ : state) {
    Peer p;
    benchmark::DoNotOptimize(p.ParseFromArray(b.data(), static_cast<int>(b.size())));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.size()));
}

template <typename T>
void encode_ours(benchmark::State& state, const T& value) {
  const T decoded = *T::decode(value.encode_to_vec());
  for (auto _ : state) benchmark::DoNotOptimize(decoded.encode_to_vec());
  state.SetItemsProcessed(state.iterations());
}

template <typename T, typename Peer>
void encode_peer(benchmark::State& state, const T& value) {
  const Peer p = peer_of<Peer>(value.encode_to_vec());
  for (auto _ : state) benchmark::DoNotOptimize(p.SerializeAsString());
  state.SetItemsProcessed(state.iterations());
}

#define MESSAGE_BENCHMARKS(Name, Type, Peer, make)                                           \
  void BM_##Name##Decode(benchmark::State& s) { decode_ours<Type, Peer>(s, make); }          \
  void BM_##Name##Decode_Protobuf(benchmark::State& s) { decode_peer<Type, Peer>(s, make); } \
  void BM_##Name##Encode(benchmark::State& s) { encode_ours<Type>(s, make); }                \
  void BM_##Name##Encode_Protobuf(benchmark::State& s) { encode_peer<Type, Peer>(s, make); } \
  BENCHMARK(BM_##Name##Decode);                                                              \
  BENCHMARK(BM_##Name##Decode_Protobuf);                                                     \
  BENCHMARK(BM_##Name##Encode);                                                              \
  BENCHMARK(BM_##Name##Encode_Protobuf)

MESSAGE_BENCHMARKS(TextMessage, Message, schema_peer::Message, text_message());
MESSAGE_BENCHMARKS(ImageMessage, Message, schema_peer::Message, image_message());
MESSAGE_BENCHMARKS(HistorySyncConversation, HistorySyncConversation, schema_peer::HistorySyncConversation,
                   conversation(40));

// A large conversation, as a full history sync hands them out: copying it and measuring it.
const HistorySyncConversation& large_conversation() {
  static const HistorySyncConversation c = *HistorySyncConversation::decode(conversation(500).encode_to_vec());
  return c;
}

void BM_LargeConversationDeepCopy(benchmark::State& state) {
  const auto& c = large_conversation();
  for (auto _ : state) benchmark::DoNotOptimize(c.deep_clone());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LargeConversationDeepCopy);

void BM_LargeConversationDeepCopy_Protobuf(benchmark::State& state) {
  const auto p = peer_of<schema_peer::HistorySyncConversation>(large_conversation().encode_to_vec());
  for (auto _ : state) {
    schema_peer::HistorySyncConversation copy;
    copy.CopyFrom(p);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LargeConversationDeepCopy_Protobuf);

void BM_LargeConversationEncodedLen(benchmark::State& state) {
  const auto& c = large_conversation();
  for (auto _ : state) benchmark::DoNotOptimize(c.encoded_len());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LargeConversationEncodedLen);

void BM_LargeConversationEncodedLen_Protobuf(benchmark::State& state) {
  const auto p = peer_of<schema_peer::HistorySyncConversation>(large_conversation().encode_to_vec());
  for (auto _ : state) benchmark::DoNotOptimize(p.ByteSizeLong());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LargeConversationEncodedLen_Protobuf);

}  // namespace
