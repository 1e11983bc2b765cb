// Throughput of the schema codecs on the records the connection handshake exchanges, and on large lists.
#include <benchmark/benchmark.h>

#include "message_schema/client_payload.schema.h"
#include "message_schema/device_identity.schema.h"
#include "message_schema/handshake.schema.h"
#include "message_schema/key_index.schema.h"

namespace {

using namespace message_schema;

ClientPayload login_payload() {
  ClientPayload p;
  p.username = 15551234567ULL;
  p.profile_flag = true;
  auto& ua = p.user_agent.emplace();
  ua.platform = 14;
  auto& v = ua.app_version.emplace();
  v.primary = 2;
  v.secondary = 3000;
  v.tertiary = 1017531287;
  ua.field3 = "000";
  ua.field4 = "000";
  ua.field5 = "0.1";
  ua.field6 = "Desktop";
  ua.field7 = "Velmora";
  ua.field8 = "0.1";
  ua.field11 = "en";
  ua.field12 = "US";
  ua.field10 = 0;
  p.web_info.emplace().code = 1;
  p.field12 = CLIENT_PAYLOAD_FIELD12_1;
  p.field13 = CLIENT_PAYLOAD_FIELD13_1;
  p.device = 12;
  p.counter = 3;
  p.login_flag = true;
  p.field41 = false;
  return p;
}

HandshakeMessage server_hello() {
  HandshakeMessage m;
  auto& s = m.server_hello.emplace();
  s.ephemeral = std::string(32, '\x11');
  s.encrypted_static = std::string(48, '\x22');
  s.payload = std::string(700, '\x33');
  return m;
}

void BM_ClientPayloadEncode(benchmark::State& state) {
  const ClientPayload p = login_payload();
  for (auto _ : state) benchmark::DoNotOptimize(p.encode_to_vec());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientPayloadEncode);

void BM_ClientPayloadDecode(benchmark::State& state) {
  const Output bytes = login_payload().encode_to_vec();
  for (auto _ : state) benchmark::DoNotOptimize(decode<ClientPayload>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientPayloadDecode);

void BM_HandshakeEncode(benchmark::State& state) {
  const HandshakeMessage m = server_hello();
  for (auto _ : state) benchmark::DoNotOptimize(m.encode_to_vec());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeEncode);

void BM_HandshakeDecode(benchmark::State& state) {
  const Output bytes = server_hello().encode_to_vec();
  for (auto _ : state) benchmark::DoNotOptimize(HandshakeMessage::decode(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeDecode);

KeyIndexList big_index_list() {
  KeyIndexList l;
  l.field1 = 1;
  l.field2 = 2;
  for (std::uint32_t i = 0; i < 100000; ++i) l.valid_indexes.push_back(i * 37);
  return l;
}

VerifiedNameDetails big_name_list() {
  VerifiedNameDetails d;
  for (int i = 0; i < 10000; ++i) {
    auto& n = d.localized_names.emplace_back();
    n.field1 = "en";
    n.field2 = "US";
    n.field3 = "A verified business name";
  }
  return d;
}

void BM_PackedListDecode(benchmark::State& state) {
  const Output bytes = big_index_list().encode_to_vec();
  for (auto _ : state) benchmark::DoNotOptimize(KeyIndexList::decode(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PackedListDecode);

void BM_PackedListEncode(benchmark::State& state) {
  const KeyIndexList l = big_index_list();
  const std::size_t n = l.encode_to_vec().size();
  for (auto _ : state) benchmark::DoNotOptimize(l.encode_to_vec());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_PackedListEncode);

void BM_MessageListDecode(benchmark::State& state) {
  const Output bytes = big_name_list().encode_to_vec();
  for (auto _ : state) benchmark::DoNotOptimize(VerifiedNameDetails::decode(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MessageListDecode);

void BM_MessageListEncode(benchmark::State& state) {
  const VerifiedNameDetails d = big_name_list();
  const std::size_t n = d.encode_to_vec().size();
  for (auto _ : state) benchmark::DoNotOptimize(d.encode_to_vec());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MessageListEncode);

}  // namespace
