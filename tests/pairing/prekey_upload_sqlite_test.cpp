// Pre-key uploads on a real store file and the real persistence manager: the window's ids are offered
// once, the watermarks survive a reopen, a vanished window regenerates, and the server's count decides
// whether the retry loop uploads at all.
#include "orvalis/pair/prekey_upload.h"

#include <gtest/gtest.h>
#include <orvalis/persistence/persistence_manager.h>
#include <orvalis/sqlite_storage/sqlite_store.h>
#include <orvalis/sqlite_storage/testing/temp_dir.h>
#include <zadazi/libsignal/protocol/schema_records.h>
#include <zadazi/prekeys/prekey_fetch.h>
#include <zadazi/runtime/test_runtime.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>

namespace orvalis::pair {
namespace {

using namespace std::chrono_literals;
using sqlite_storage::SqliteStore;
using zadazi::binary::Node;
using zadazi::runtime::TestRuntime;

sqlite_storage::SqliteStoreConfig config() {
  sqlite_storage::SqliteStoreConfig c;
  c.key.emplace(std::span<const std::uint8_t, 32>(sqlite_storage::testing::kTestKey));
  return c;
}

// What the server saw of one upload.
struct Upload {
  std::vector<std::uint32_t> ids;
  std::map<std::uint32_t, std::array<std::uint8_t, 32>> keys;
};

std::expected<Upload, std::string> read_upload(const zadazi::iq::InfoQuery& q) {
  if (q.namespace_ != "encrypt" || q.query_type != zadazi::iq::InfoQueryType::Set)
    return std::unexpected("not an upload");
  const auto* children = std::get_if<std::vector<Node>>(&q.content);
  if (!children || children->size() != 5) return std::unexpected("not five children");
  Upload u;
  for (const auto& key : *(*children)[3].children()) {
    auto k = zadazi::prekeys::parse_one_time_prekey_node(key);
    if (!k) return std::unexpected("unreadable key");
    u.ids.push_back(k->id);
    std::array<std::uint8_t, 32> pub;
    std::copy(k->public_key.begin(), k->public_key.end(), pub.begin());
    u.keys[k->id] = pub;
  }
  return u;
}

class Client : public PreKeyUploadHost {
 public:
  Client(std::shared_ptr<TestRuntime> rt, std::shared_ptr<SqliteStore> store,
         std::shared_ptr<persistence::PersistenceManager> pm)
      : rt_(std::move(rt)), store_(std::move(store)), pm_(std::move(pm)) {}
  zadazi::runtime::Runtime& runtime() override { return *rt_; }
  std::shared_ptr<const persistence::DeviceRecord> device_snapshot() const override { return pm_->device_snapshot(); }
  const store::SignalBackend& signal_store() const override { return *store_; }
  Task<void> apply_device_command(persistence::DeviceCommand c) override {
    co_await pm_->process_device_command(std::move(c));
  }
  Task<store::StoreResult<void>> flush_device() override { co_return co_await pm_->flush(); }
  Task<void> mark_server_has_prekeys() override {
    co_await pm_->modify([](persistence::DeviceRecord& d) { d.row.server_has_prekeys = true; });
  }
  Task<std::expected<Node, client::IqError>> execute_iq(zadazi::iq::InfoQuery q) override {
    const auto* children = std::get_if<std::vector<Node>>(&q.content);
    if (children && children->size() == 1 && (*children)[0].tag.view() == "count") {
      ++count_queries;
      if (count_fails) co_return std::unexpected(client::IqError::timeout());
      Node count("count");
      if (server_count) count.attrs.push_back({"value", zadazi::binary::NodeValue::text(*server_count)});
      co_return zadazi::binary::NodeBuilder("iq").children({std::move(count)}).build();
    }
    auto upload = read_upload(q);
    EXPECT_TRUE(upload.has_value()) << (upload ? "" : upload.error());
    if (upload) uploads.push_back(*upload);
    if (refuse_uploads) {
      co_return std::unexpected(client::IqError::from_wait(
          zadazi::iq::IqWaitError::server_error({500, "internal-server-error", std::nullopt, std::nullopt})));
    }
    co_return Node("iq");
  }
  bool logged_in() const override { return logged_in_; }

  std::optional<std::string> server_count = "0";
  bool count_fails = false;
  bool refuse_uploads = false;
  bool logged_in_ = true;
  int count_queries = 0;
  std::vector<Upload> uploads;

 private:
  std::shared_ptr<TestRuntime> rt_;
  std::shared_ptr<SqliteStore> store_;
  std::shared_ptr<persistence::PersistenceManager> pm_;
};

class PreKeyUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    client_.reset();
    pm_.reset();
    store_.reset();
    auto store = rt_->run(SqliteStore::open(rt_, dir_.file("session.db"), config()));
    ASSERT_TRUE(store && *store);
    store_ = **store;
    auto pm = rt_->run(persistence::PersistenceManager::open(store_, *rt_));
    ASSERT_TRUE(pm && *pm);
    pm_ = **pm;
    client_ = std::make_shared<Client>(rt_, store_, pm_);
  }
  std::expected<void, PreKeyUploadError> upload(std::uint64_t wanted, bool regenerate = true) {
    auto r = rt_->run(upload_pre_keys(*client_, wanted, regenerate));
    EXPECT_TRUE(r.has_value()) << "the upload did not finish without the clock";
    return r ? std::move(*r) : std::unexpected(PreKeyUploadError::failed("unfinished"));
  }
  std::pair<std::uint32_t, std::uint32_t> window() const {
    const auto d = pm_->device_snapshot();
    return {d->row.first_unupload_pre_key_id, d->row.next_pre_key_id};
  }
  // Stores keys for ids [from, to) as an earlier upload would have.
  void store_keys(std::uint32_t from, std::uint32_t to) {
    std::vector<store::PreKeyEntry> entries;
    for (std::uint32_t id = from; id < to; ++id) {
      std::vector<std::uint8_t> record;
      zadazi::libsignal::engine::append_pre_key_record(id, zadazi::libsignal::curve::KeyPair::generate(), record);
      entries.push_back({id, store::Bytes::from_vector(std::move(record))});
    }
    auto r = rt_->run(store_->store_prekeys_batch(entries, false));
    ASSERT_TRUE(r && r->has_value());
  }
  void set_window(std::uint32_t head, std::uint32_t end) {
    ASSERT_TRUE(rt_->run(pm_->process_device_command(persistence::cmd::SetPreKeyWatermarks{end, head})));
  }
  static std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> v;
    for (auto i = from; i < to; ++i) v.push_back(i);
    return v;
  }

  sqlite_storage::testing::TempDir dir_;
  std::shared_ptr<TestRuntime> rt_ = std::make_shared<TestRuntime>();
  std::shared_ptr<SqliteStore> store_;
  std::shared_ptr<persistence::PersistenceManager> pm_;
  std::shared_ptr<Client> client_;
};

TEST_F(PreKeyUploadTest, FirstUploadOffersFreshIdsStoresTheirKeysAndSurvivesAReopen) {
  ASSERT_TRUE(upload(812).has_value());
  ASSERT_EQ(client_->uploads.size(), 1u);
  EXPECT_EQ(client_->uploads[0].ids, range(1, 813));
  EXPECT_EQ(window(), std::make_pair(813u, 813u));
  EXPECT_TRUE(pm_->device_snapshot()->row.server_has_prekeys);
  // Each offered public key is the stored record's.
  for (std::uint32_t id : {1u, 400u, 812u}) {
    auto stored = rt_->run(store_->load_prekey(id));
    ASSERT_TRUE(stored && stored->has_value() && stored->value());
    auto record = message_schema::PreKeyRecordMessage::decode(stored->value()->span());
    ASSERT_TRUE(record.has_value());
    std::string_view pub = record->public_key;
    if (pub.size() == 33) pub.remove_prefix(1);
    const auto& offered = client_->uploads[0].keys[id];
    ASSERT_EQ(pub.size(), 32u);
    EXPECT_EQ(std::memcmp(pub.data(), offered.data(), 32), 0) << id;
  }
  reopen();
  EXPECT_EQ(window(), std::make_pair(813u, 813u));
  ASSERT_TRUE(upload(10).has_value());
  EXPECT_EQ(client_->uploads.back().ids, range(813, 823));
}

TEST_F(PreKeyUploadTest, RefusedUploadStillGivesItsIdsUp) {
  client_->refuse_uploads = true;
  auto failed = upload(20);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), PreKeyUploadError::Kind::Iq);
  EXPECT_FALSE(pm_->device_snapshot()->row.server_has_prekeys);
  EXPECT_EQ(window(), std::make_pair(21u, 21u));
  client_->refuse_uploads = false;
  ASSERT_TRUE(upload(20).has_value());
  EXPECT_EQ(client_->uploads.back().ids, range(21, 41));
}

TEST_F(PreKeyUploadTest, StoredWindowIsReusedBeforeFreshKeys) {
  store_keys(100, 200);
  set_window(100, 200);
  ASSERT_TRUE(upload(150).has_value());
  EXPECT_EQ(client_->uploads[0].ids, range(100, 250));
  EXPECT_EQ(window(), std::make_pair(250u, 250u));

  // A window longer than a batch keeps its rest for the next upload.
  store_keys(1000, 1100);
  set_window(1000, 1100);
  ASSERT_TRUE(upload(30).has_value());
  EXPECT_EQ(client_->uploads[1].ids, range(1000, 1030));
  EXPECT_EQ(window(), std::make_pair(1030u, 1100u));
}

TEST_F(PreKeyUploadTest, VanishedWindowCollapsesAndRegenerates) {
  set_window(100, 200);  // no records behind it
  ASSERT_TRUE(upload(50).has_value());
  ASSERT_EQ(client_->uploads.size(), 1u);
  EXPECT_EQ(client_->uploads[0].ids, range(200, 250));

  set_window(300, 400);
  auto refused = upload(50, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no prekey available to upload");
  EXPECT_EQ(window(), std::make_pair(400u, 400u));
}

TEST_F(PreKeyUploadTest, ClampedBatchSizes) {
  for (auto [wanted, keys] : {std::pair<std::uint64_t, std::size_t>{0, 5}, {1, 5}, {5, 5}, {6, 6}}) {
    ASSERT_TRUE(upload(wanted).has_value());
    EXPECT_EQ(client_->uploads.back().ids.size(), keys) << wanted;
  }
}

TEST_F(PreKeyUploadTest, ServerCountDecidesTheUpload) {
  struct Case {
    std::optional<std::string> value;
    bool uploads;
  };
  const Case cases[] = {{"+7", false}, {"5", false}, {"4", true}, {"abc", true}, {"-1", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    const auto before = client_->uploads.size();
    client_->server_count = c.value;
    auto r = rt_->run(upload_pre_keys_with_retry(*client_, 10, false));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(client_->uploads.size() - before, c.uploads ? 1u : 0u);
  }
  // Forced: no count query at all.
  const int queries = client_->count_queries;
  auto r = rt_->run(upload_pre_keys_with_retry(*client_, 10, true));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(client_->count_queries, queries);
}

TEST_F(PreKeyUploadTest, RetriesBackOffUntilTheLoginIsGone) {
  client_->count_fails = true;
  auto out = std::make_shared<std::optional<std::expected<void, PreKeyUploadError>>>();
  rt_->spawn_detached([](std::shared_ptr<Client> c, auto out) -> Task<void> {
    out->emplace(co_await upload_pre_keys_with_retry(*c, 10, false));
  }(client_, out));
  rt_->run_until_idle();
  // Queries at 0, 1, 3, 6, 11, 19 s: back-offs of 1, 2, 3, 5, 8.
  const std::pair<int, int> seen[] = {{0, 1}, {1, 2}, {3, 3}, {6, 4}, {11, 5}, {19, 6}};
  int at = 0;
  for (auto [second, queries] : seen) {
    rt_->advance(std::chrono::seconds(second - at));
    at = second;
    EXPECT_EQ(client_->count_queries, queries) << "at " << second << " s";
  }
  client_->logged_in_ = false;
  rt_->advance(13s);
  ASSERT_TRUE(out->has_value());
  ASSERT_FALSE(out->value().has_value());
  EXPECT_EQ(out->value().error().message(), "Connection lost during pre-key upload retry");
}

TEST(PreKeyRetryDelayTest, FibonacciUpToSixHundredTen) {
  const std::uint32_t want[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 610, 610};
  for (std::uint32_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(prekey_retry_delay(i + 1).count(), want[i]) << "failure " << i + 1;
  }
  EXPECT_EQ(prekey_retry_delay(1000).count(), 610);
}

}  // namespace
}  // namespace orvalis::pair
