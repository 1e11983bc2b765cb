// History sync inside a real client logged in to the stand-in: chunks inline and as blobs on the test media
// host (uploaded through the client's own media connection), admitted, downloaded, scanned and published,
// and the "hist_sync" receipt on the wire only after a successful scan.
#include "orvalis/client/history_sync.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>

#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "online_fixture.h"
#include "orvalis/client/media_link.h"
#include "orvalis/http/blocking_http_client.h"
#include "orvalis/persistence/device_accessors.h"
#include "platform/log/testing.h"
#include "velmora_test/chat_server/media_conn_service.h"
#include "velmora_test/servers/https_host.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::client::testing {
namespace {

namespace cs = velmora_test::chat_server;
namespace servers = velmora_test::servers;
using namespace std::chrono_literals;
using zadazi::base::Bytes;
using zadazi::runtime::Task;
using Raw = std::vector<std::uint8_t>;

// --- a chunk as the phone writes it
void put_varint(Raw& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}
Raw field(std::uint32_t number, const Raw& body) {
  Raw out;
  put_varint(out, std::uint64_t{number} << 3 | 2);
  put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Raw text(std::string_view t) { return Raw(t.begin(), t.end()); }
Raw cat(std::initializer_list<Raw> parts) {
  Raw out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Raw deflate(const Raw& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Raw out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), Z_BEST_SPEED), Z_OK);
  out.resize(size);
  return out;
}
// Two conversations and the account's own push name.
Raw history_chunk() {
  return cat({{0x08, 0x02},
              field(2, field(1, text("15559990000@s.whatsapp.net"))),
              field(2, field(1, text("120363000@g.us"))),
              field(7, cat({field(1, text("15551230000@s.whatsapp.net")), field(2, text("Phone Me"))}))});
}

// The decrypted message that announces a chunk.
Bytes announcing_plaintext(const Raw& inline_payload) {
  message_schema::Message m;
  auto& n = m.protocol_message.emplace().history_sync_notification.emplace();
  n.sync_type = message_schema::HistorySyncNotification::HistorySyncType::RECENT;
  n.inline_payload = std::string(inline_payload.begin(), inline_payload.end());
  return Bytes::from_vector(m.encode_to_vec());
}

zadazi::stanza::MessageInfo own_message(std::string id, std::uint16_t device = 0) {
  zadazi::stanza::MessageInfo info;
  info.chat = zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn);
  info.sender = zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, device);
  info.is_from_me = true;
  info.id = zadazi::base::SmallString(id);
  return info;
}

class Durability final : public HistorySyncDurabilityHook {
 public:
  Task<HookResult> persist(const HistorySyncReceiptTarget& target, const HistorySyncSummary& summary,
                           Bytes payload) override {
    std::lock_guard lock(mutex);
    persisted.push_back({target.message_id, summary.inline_length.value_or(0), payload.size()});
    co_return HookResult{};
  }
  Task<HookResult> confirm_durable(const HistorySyncReceiptTarget& target, const HistorySyncSummary&, Bytes) override {
    std::lock_guard lock(mutex);
    confirmed.push_back(target.message_id);
    co_return HookResult{};
  }
  struct Persisted {
    std::string id;
    std::uint64_t inline_length;
    std::size_t bytes;
  };
  std::mutex mutex;
  std::vector<Persisted> persisted;
  std::vector<std::string> confirmed;
};

// Waits for a log record of a given text, without polling.
class LogWait final : public platform::log::Logger {
 public:
  bool enabled(platform::log::Level, std::string_view) const override { return true; }
  void write(const platform::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(r.message);
    cv_.notify_all();
  }
  // Until `n` records hold `needle`.
  bool wait_for(std::string_view needle, std::size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) ++seen;
      return seen >= n;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class HistorySyncWire : public Online {
 protected:
  static constexpr std::chrono::seconds kArrival{60};

  void SetUp() override {
    if (!servers::executable_exists(servers::kPython3)) GTEST_SKIP() << "python3 is missing";
    host_ = servers::start_https_host();
    ASSERT_NE(host_, nullptr);
    http::BlockingHttpOptions http_options;
    http_options.pem_roots = {servers::test_pki().ca.cert};
    auto made = http::BlockingHttpClient::create(rt, std::move(http_options));
    ASSERT_TRUE(made.has_value());
    http_override = *made;
    durability_ = std::make_shared<Durability>();
    durability.history_sync = durability_;
    scope_.emplace(&logs_, platform::log::Level::Trace);
    start();
    ASSERT_NE(server, nullptr);
    media_ = std::make_shared<cs::MediaConnService>(
        std::vector<std::string>{"127.0.0.1:" + std::to_string(host_->port)}, "good");
    media_->install(*server);
    run_in_background();
    conn_ = server->wait_connection(0, kArrival);
    ASSERT_TRUE(conn_ && conn_->wait_established(kArrival));
    ASSERT_NE(events->wait_for(EventType::Connected, kArrival), nullptr);
  }
  void TearDown() override {
    Online::TearDown();
    scope_.reset();
  }

  template <class T>
  T await(Task<T> task) {
    auto r = rt->block_on(std::move(task));
    if (!r) ADD_FAILURE() << "the runtime ended first";
    return std::move(r.value());
  }

  std::optional<cs::Node> receipt(const std::string& id, std::chrono::milliseconds limit = kArrival) {
    return conn_->expect(cs::match("receipt", {{"id", id}, {"type", "hist_sync"}}), limit);
  }
  // Nothing the client sent before this point is a receipt for `id`: a marker sent now arrives after it.
  bool no_receipt_before_now(const std::string& id) {
    const std::string marker = "marker-" + id;
    auto node = zadazi::binary::NodeBuilder("presence").attr_str_core("name", marker).build();
    EXPECT_TRUE(await(client->send_node(node)).has_value());
    EXPECT_TRUE(conn_->expect(cs::match("presence", {{"name", marker}}), kArrival).has_value());
    return !conn_->expect(cs::match("receipt", {{"id", id}}), 1ms).has_value();
  }

  // A chunk uploaded to the media host through the client; its notice as the phone would send it.
  HistoryNotice uploaded_chunk(const Raw& compressed, std::string fault = {}) {
    auto up = await(upload_media(*client, compressed, zadazi::media::MediaType::History));
    EXPECT_TRUE(up.has_value()) << (up ? "" : up.error().message());
    HistoryNotice n;
    if (!up) return n;
    n.direct_path = up->direct_path + (fault.empty() ? "" : "?fault=" + fault);
    n.media_key = Raw(up->media_key.begin(), up->media_key.end());
    n.file_sha256 = Raw(up->file_sha256.begin(), up->file_sha256.end());
    n.file_enc_sha256 = Raw(up->file_enc_sha256.begin(), up->file_enc_sha256.end());
    n.file_length = up->file_length;
    n.sync_type = HistorySyncType::Full;
    return n;
  }

  std::unique_ptr<servers::HttpsHost> host_;
  std::shared_ptr<cs::MediaConnService> media_;
  std::shared_ptr<Durability> durability_;
  std::shared_ptr<cs::Connection> conn_;
  LogWait logs_;
  std::optional<platform::log::testing::ScopedLogger> scope_;
};

TEST_F(HistorySyncWire, AnInlineChunkIsPersistedScannedPublishedAndThenReceipted) {
  const Raw plain = history_chunk();
  const Raw compressed = deflate(plain);
  auto queued = await(HistorySyncQueue::enqueue(announcing_plaintext(compressed), own_message("H1"), *client));
  ASSERT_TRUE(queued.has_value()) << queued.error();
  auto event = events->wait_for(EventType::HistorySync, kArrival);
  ASSERT_NE(event, nullptr);
  const auto* h = event->get<HistorySyncEvent>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Raw(h->payload.span().begin(), h->payload.span().end()), compressed);
  EXPECT_EQ(h->inflated_bytes, plain.size());
  EXPECT_EQ(h->sync_type, static_cast<std::int32_t>(HistorySyncType::Recent));
  auto r = receipt("H1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->attr_text("to"), "15551230000@s.whatsapp.net");
  EXPECT_EQ(persistence::push_name(*disk->pm), "Phone Me");
  std::lock_guard lock(durability_->mutex);
  ASSERT_EQ(durability_->persisted.size(), 1u);
  EXPECT_EQ(durability_->persisted[0].inline_length, compressed.size());
  EXPECT_EQ(durability_->persisted[0].bytes, compressed.size());
  EXPECT_EQ(durability_->confirmed, std::vector<std::string>{"H1"});
}

TEST_F(HistorySyncWire, OnlyTheAccountsPrimaryDeviceIsAdmitted) {
  auto companion = own_message("H2", 3);
  auto other = own_message("H3");
  other.is_from_me = false;
  for (const auto& info : {companion, other}) {
    auto queued = await(HistorySyncQueue::enqueue(announcing_plaintext(deflate(history_chunk())), info, *client));
    EXPECT_TRUE(queued.has_value());
  }
  std::lock_guard lock(durability_->mutex);
  EXPECT_TRUE(durability_->persisted.empty());
  EXPECT_EQ(history_sync_stats(*client).in_flight_jobs, 0u);
}

TEST_F(HistorySyncWire, ASkippedChunkIsReceiptedAndNeverPersisted) {
  client->skip_history_sync().store(true);
  auto queued =
      await(HistorySyncQueue::enqueue(announcing_plaintext(deflate(history_chunk())), own_message("H4"), *client));
  ASSERT_TRUE(queued.has_value());
  EXPECT_TRUE(receipt("H4").has_value());
  std::lock_guard lock(durability_->mutex);
  EXPECT_TRUE(durability_->persisted.empty());
}

TEST_F(HistorySyncWire, AChunkThatDoesNotScanIsNeverReceipted) {
  Raw broken = deflate(history_chunk());
  broken.resize(broken.size() / 2);
  auto queued = await(HistorySyncQueue::enqueue(announcing_plaintext(broken), own_message("H5"), *client));
  ASSERT_TRUE(queued.has_value());
  ASSERT_TRUE(logs_.wait_for("Failed to process HistorySync data: "));
  EXPECT_TRUE(no_receipt_before_now("H5"));
  EXPECT_EQ(events->count(EventType::HistorySync), 0u);
}

TEST_F(HistorySyncWire, ALargeInlineChunkNeedsAFreePermit) {
  auto first = await(acquire_history_sync_permit(*client));
  auto second = await(acquire_history_sync_permit(*client));
  ASSERT_TRUE(first && second);
  struct Row {
    std::size_t size;
    bool admitted;
  };
  for (const Row row : {Row{kInlineJoinInPlace, true}, Row{kInlineJoinInPlace + 1, false}}) {
    const std::string id = "big-" + std::to_string(row.size);
    auto queued = await(HistorySyncQueue::enqueue(announcing_plaintext(Raw(row.size, 0x5A)), own_message(id), *client));
    EXPECT_EQ(queued.has_value(), row.admitted) << row.size;
    if (!row.admitted) {
      EXPECT_EQ(queued.error(), "history sync processing capacity is full");
    }
  }
  std::lock_guard lock(durability_->mutex);
  ASSERT_EQ(durability_->persisted.size(), 1u);
  EXPECT_EQ(durability_->persisted[0].bytes, kInlineJoinInPlace);
}

TEST_F(HistorySyncWire, LargeChunksAdmittedWithEveryPermitStillRun) {
  // Each takes a permit when it is admitted; the worker must run them on those, not wait for a third.
  for (const char* id : {"L1", "L2"}) {
    auto queued = await(
        HistorySyncQueue::enqueue(announcing_plaintext(Raw(kInlineJoinInPlace + 1, 0x5A)), own_message(id), *client));
    ASSERT_TRUE(queued.has_value()) << queued.error();
  }
  EXPECT_TRUE(logs_.wait_for("Failed to process HistorySync data: ", 2));
  EXPECT_TRUE(no_receipt_before_now("L1"));
  EXPECT_TRUE(no_receipt_before_now("L2"));
}

TEST_F(HistorySyncWire, ABlobIsDownloadedThroughTheMediaConnectionScannedAndReceipted) {
  const Raw plain = history_chunk();
  auto notice = uploaded_chunk(deflate(plain));
  EXPECT_EQ(media_->queries(), 1);
  ASSERT_TRUE(admit_history_sync(*client, "B1", std::move(notice)));
  auto event = events->wait_for(EventType::HistorySync, kArrival);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->get<HistorySyncEvent>()->inflated_bytes, plain.size());
  EXPECT_TRUE(receipt("B1").has_value());
  EXPECT_EQ(media_->queries(), 1);  // the cached connection served the download too
}

TEST_F(HistorySyncWire, AFailedDownloadIsNeverReceipted) {
  struct Row {
    std::string fault;
    int extra_queries;  // a 401 refreshes the media connection once, and only once
  };
  const Row rows[] = {{"404", 0}, {"401", 1}, {"flip", 0}, {"truncate", 0}};
  std::size_t failures = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    auto notice = uploaded_chunk(deflate(history_chunk()), row.fault);
    const int before = media_->queries();
    const std::string id = "F-" + row.fault;
    ASSERT_TRUE(admit_history_sync(*client, id, std::move(notice)));
    ASSERT_TRUE(logs_.wait_for("Failed to download history sync blob: ", ++failures));
    EXPECT_TRUE(no_receipt_before_now(id));
    EXPECT_EQ(media_->queries() - before, row.extra_queries);
    EXPECT_EQ(events->count(EventType::HistorySync), 0u);
  }
}

}  // namespace
}  // namespace orvalis::client::testing
