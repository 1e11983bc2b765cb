// The client's small helpers: the sender-key chain step and the distribution checks, and the app-state
// look-ups (sync keys over a real store file, pre-downloaded blobs, chat-removal options, stored messages).
#include <message_schema/external_blob.schema.h>
#include <message_schema/message.schema.h>
#include <orvalis/client/app_state_lookups.h>
#include <orvalis/client/client_signal_operations.h>
#include <orvalis/client/own_sender_key.h>
#include <orvalis/client/pending_cleanup.h>
#include <orvalis/client/resend_rate_limiter.h>
#include <orvalis/client/sender_chain.h>
#include <zadazi/crypto/digest.h>
#include <zadazi/libsignal/protocol/sender.h>

#include "durability_fixture.h"

namespace orvalis::client {
namespace {

using zadazi::crypto::Secret32;

class Hmac final : public zadazi::libsignal::protocol::CryptoProvider {
 public:
  bool fail = false;
  int hmac_sha256(zadazi::crypto::ByteView key, std::span<const zadazi::crypto::ByteView> parts,
                  std::span<std::uint8_t, 32> out) const override {
    if (fail) return 1;
    const auto mac = zadazi::crypto::hmac_sha256_concat(key, parts);
    std::copy(mac.begin(), mac.end(), out.begin());
    return kHmacOk;
  }
  int aes256_cbc_encrypt(zadazi::crypto::ByteView, zadazi::crypto::ByteView, zadazi::crypto::ByteView,
                         std::vector<std::uint8_t>&) const override {
    return kEncryptCryptoFailed;
  }
  int aes256_cbc_decrypt(zadazi::crypto::ByteView, zadazi::crypto::ByteView, zadazi::crypto::ByteView,
                         std::vector<std::uint8_t>&) const override {
    return 0;
  }
};

Secret32 filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return Secret32(a);
}

std::array<std::uint8_t, 32> mac_of(const Secret32& key, std::uint8_t label) {
  const std::uint8_t message[1] = {label};
  return zadazi::crypto::hmac_sha256(key.view(), message);
}

TEST(SenderChainStep, DerivesTheSeedAndAdvancesTheChain) {
  Hmac provider;
  SenderChain chain{0, filled(3)};
  const auto start = filled(3);
  auto step = sender_chain_step(provider, chain);
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_EQ(step->iteration, 0u);
  EXPECT_EQ(step->seed.array(), mac_of(start, 0x01));
  EXPECT_EQ(chain.iteration, 1u);
  EXPECT_EQ(chain.chain_key.array(), mac_of(start, 0x02));
  auto second = sender_chain_step(provider, chain);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->iteration, 1u);
  EXPECT_EQ(second->seed.array(), mac_of(Secret32(mac_of(start, 0x02)), 0x01));
}

TEST(SenderChainStep, AChainThatCannotAdvanceIsLeftAsItWas) {
  struct Case {
    const char* name;
    std::uint32_t iteration;
    bool provider_fails;
  };
  for (const Case& c : {Case{"last iteration", 0xffffffffu, false}, Case{"provider fails", 5, true}}) {
    SCOPED_TRACE(c.name);
    Hmac provider;
    provider.fail = c.provider_fails;
    SenderChain chain{c.iteration, filled(9)};
    EXPECT_FALSE(sender_chain_step(provider, chain));
    EXPECT_EQ(chain.iteration, c.iteration);
    EXPECT_EQ(chain.chain_key.array(), filled(9).array());
  }
}

TEST(SenderKeyDistribution, NamesWhatIsMissingOrMisSized) {
  const std::vector<std::uint8_t> right(32, 1), short_key(31, 1);
  struct Case {
    std::optional<std::uint32_t> iteration;
    std::optional<std::span<const std::uint8_t>> chain_key;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {std::nullopt, std::span<const std::uint8_t>(right), "sender-key distribution is missing iteration"},
      {0, std::nullopt, "sender-key distribution is missing chain_key"},
      {0, std::span<const std::uint8_t>(short_key), "sender-key distribution chain_key must be 32 bytes, got 31"},
      {7, std::span<const std::uint8_t>(right), ""},
  };
  for (const auto& c : cases) {
    auto checked = check_sender_key_distribution(c.iteration, c.chain_key);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error);
  }
}

struct SyncKeys : ::testing::Test {
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  testing::StoreOnDisk disk{rt, [this](auto task) { return rt->run(std::move(task)); }};
  SyncKeyId a{1}, b{2}, c{3};

  void store_key(const SyncKeyId& id) {
    store::AppStateSyncKey key;
    key.key_data = filled(4);
    ASSERT_TRUE(rt->run(disk.store->set_app_state_sync_key(id, key))->has_value());
  }
  bool all_present(std::vector<SyncKeyId> ids) { return *rt->run(all_sync_keys_present(*disk.store, ids)); }
};

TEST_F(SyncKeys, PresentOnlyWhenEveryKeyIsStored) {
  EXPECT_TRUE(all_present({}));
  EXPECT_FALSE(all_present({a}));
  store_key(a);
  EXPECT_TRUE(all_present({a, a}));
  EXPECT_FALSE(all_present({a, b}));
}

TEST_F(SyncKeys, TheMissingOnesRemainWithTheLastMovedIntoAGap) {
  store_key(a);
  std::vector<SyncKeyId> ids{a, b, c};
  ASSERT_TRUE(rt->run(retain_missing_sync_keys(*disk.store, ids)));
  EXPECT_EQ(ids, (std::vector<SyncKeyId>{c, b}));
  store_key(b);
  store_key(c);
  ASSERT_TRUE(rt->run(retain_missing_sync_keys(*disk.store, ids)));
  EXPECT_TRUE(ids.empty());
}

TEST(PreDownloadedBlobs, HandsOutTheSharedBlobOrNamesThePath) {
  PreDownloadedBlobs blobs;
  auto blob = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  blobs.add("/v/t62/abc", blob);
  message_schema::ExternalBlobReference reference;
  auto no_path = blobs.fetch(reference);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message(), "external blob has no directPath");
  reference.direct_path = "/v/t62/other";
  auto missing = blobs.fetch(reference);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "external blob not pre-downloaded: /v/t62/other");
  reference.direct_path = "/v/t62/abc";
  auto found = blobs.fetch(reference);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), blob.get());  // shared, not copied
}

TEST(ChatRemovalOptions, ReadsTheThirdAndFourthTexts) {
  struct Case {
    std::vector<std::string> index;
    ChatRemovalOptions expected;
  };
  const Case cases[] = {
      {{"clearChat", "123@s.whatsapp.net", "1"}, {true, false}},
      {{"deleteChat", "123@s.whatsapp.net", "0", "1"}, {false, true}},
      {{"deleteChat", "123@s.whatsapp.net", "1", "1"}, {true, true}},
      {{"deleteChat", "123@s.whatsapp.net", "true", "01"}, {false, false}},
      {{"clearChat", "123@s.whatsapp.net"}, {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_removal_options(c.index), c.expected) << c.index.size();
}

TEST(StoredEncodedMessage, SameOwnerAndSameBytes) {
  message_schema::Message message;
  message.text = "hello";
  auto owner = std::make_shared<const int>(1);
  const auto encoded = message_schema::encode(message);
  StoredEncodedMessage stored{owner, std::vector<std::uint8_t>(encoded.begin(), encoded.end())};
  EXPECT_TRUE(stored.same_as(owner, message));
  EXPECT_FALSE(stored.same_as(std::make_shared<const int>(1), message));
  message_schema::Message other;
  other.text = "hellO";  // same length, other bytes
  EXPECT_FALSE(stored.same_as(owner, other));
  other.text = "hello!";
  EXPECT_FALSE(stored.same_as(owner, other));
}

TEST(ExternalBlobResolver, HandsOutTheBlobsInOrderThenFails) {
  auto first = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1});
  auto second = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{2});
  ExternalBlobResolver resolver({first, second});
  const message_schema::ExternalBlobReference any;
  EXPECT_EQ(resolver.resolve(any).value().get(), first.get());
  EXPECT_EQ(resolver.resolve(any).value().get(), second.get());
  for (int i = 0; i < 2; ++i) {
    auto past = resolver.resolve(any);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "external blob was not resolved");
  }
}

struct Resends : ::testing::Test {
  zadazi::runtime::TestRuntime rt;
  ResendRateLimiter limiter{rt, 16};
  const zadazi::binary::Jid chat{"15550001111", zadazi::binary::JidServer::Pn};
  bool acquire(const zadazi::binary::Jid& c) { return *rt.run(limiter.try_acquire(c)); }
  bool acquire() { return acquire(chat); }
};

TEST_F(Resends, TwentyInARowThenOneEverySixSeconds) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(acquire()) << i;
  EXPECT_FALSE(acquire());
  EXPECT_EQ(limiter.throttled(), 1u);
  EXPECT_TRUE(acquire(zadazi::binary::Jid("15550002222", zadazi::binary::JidServer::Pn)));  // every chat on its own
  rt.advance(std::chrono::seconds(6));
  EXPECT_TRUE(acquire());
  EXPECT_FALSE(acquire());
  EXPECT_EQ(limiter.throttled(), 2u);
}

TEST_F(Resends, AnIdleHourRefillsNoMoreThanTheBurst) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(acquire());
  rt.advance(std::chrono::hours(1));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(acquire()) << i;
  EXPECT_FALSE(acquire());
}

TEST_F(Resends, ARefusalKeepsWhatItRefilled) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(acquire());
  rt.advance(std::chrono::milliseconds(1200));  // 0.2 tokens
  EXPECT_FALSE(acquire());
  rt.advance(std::chrono::seconds(3));  // 0.7
  EXPECT_FALSE(acquire());
  rt.advance(std::chrono::seconds(3));  // 1.2: granted, 0.2 left
  EXPECT_TRUE(acquire());
  rt.advance(std::chrono::seconds(4));  // 0.87
  EXPECT_FALSE(acquire());
}

TEST(PdoRequestRecord, SuccessorsRetireTheCurrentAndLinkWithoutLengtheningTheChain) {
  auto first = std::make_shared<PdoRequestRecord>();
  first->request_id = "req-1";
  first->flagged = true;
  std::shared_ptr<const PdoRequestRecord> slot = first;
  bool flag = false;

  auto a = PdoRequestRecord::successor(*first, nullptr, slot, flag);
  EXPECT_EQ(first->state.load(), PdoRequestRecord::Retired);
  EXPECT_EQ(a->previous, nullptr);  // nothing in the registry
  EXPECT_EQ(slot, a);
  EXPECT_TRUE(flag);
  EXPECT_EQ(a->request_id, "req-1");
  EXPECT_EQ(a->state.load(), PdoRequestRecord::New);

  // Renewing the registry's own record again and again keeps the chain where it was.
  auto b = PdoRequestRecord::successor(*a, a, slot, flag);
  EXPECT_EQ(b->previous, nullptr);
  EXPECT_EQ(b->generation, a->generation + 1);
  auto c = PdoRequestRecord::successor(*b, b, slot, flag);
  EXPECT_EQ(c->previous, nullptr);

  // Another request in the registry is linked.
  auto other = std::make_shared<PdoRequestRecord>();
  other->request_id = "req-2";
  bool unflagged = false;
  auto plain = std::make_shared<PdoRequestRecord>();
  plain->request_id = "req-3";
  auto d = PdoRequestRecord::successor(*plain, other, slot, unflagged);
  EXPECT_EQ(d->previous, other);
  EXPECT_FALSE(unflagged);  // an unflagged successor sets nothing
}

TEST(OwnSenderKey, OnlyTheCurrentStateCountsTowardsRotation) {
  namespace lp = zadazi::libsignal::engine;
  testing::VirtualClient r;
  auto context = r.client->signal_operations().signal_context();
  ASSERT_TRUE(context);
  const auto state_at = [](std::uint32_t iteration) {
    lp::SenderKeyState state;
    state.iteration = iteration;
    return state;
  };
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint32_t>> iterations;  // none: no record; newest first
    OwnSenderKeyStatus expected;
  };
  const Case cases[] = {
      {"no record", std::nullopt, {false, false}},
      {"a record without states", std::vector<std::uint32_t>{}, {false, false}},
      {"at 999", std::vector<std::uint32_t>{999}, {true, false}},
      {"at 1000", std::vector<std::uint32_t>{1000}, {true, true}},
      {"an older state far along", std::vector<std::uint32_t>{10, 5000}, {true, false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const zadazi::libsignal::core::SenderKeyName name("1203630" + std::to_string(++n) + "@g.us", "15551230000.0:7");
    if (c.iterations) {
      lp::SenderKeyRecord record;
      for (auto it : *c.iterations) record.states.push_back(state_at(it));
      ASSERT_TRUE(r.rt->run(context->cache->store_sender_key(name.text(), std::move(record))));
    }
    auto status = r.rt->run(check_own_sender_key(*r.client, name));
    ASSERT_TRUE(status && *status);
    EXPECT_EQ(**status, c.expected);
  }

  // A row that cannot be read is the check's failure.
  const zadazi::libsignal::core::SenderKeyName broken("120363099@g.us", "15551230000.0:7");
  ASSERT_TRUE(r.rt->run(r.disk.store->put_sender_key(broken.text(), store::Bytes::from_vector({0xff, 0x01}))));
  auto failed = r.rt->run(check_own_sender_key(*r.client, broken));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
}

struct PendingCleanup : ::testing::Test {
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  testing::StoreOnDisk disk{rt, [this](auto task) { return rt->run(std::move(task)); }};
  std::shared_ptr<zadazi::runtime::AsyncMutex> lock = std::make_shared<zadazi::runtime::AsyncMutex>();
  bool cleaned = false;

  store::PendingInboundKey key(const std::string& id) { return {"120363@g.us", "15550001111:2@s.whatsapp.net", id}; }
  void put(const std::string& id, std::vector<std::uint8_t> payload) {
    const auto k = key(id);
    ASSERT_TRUE(rt->run(disk.store->store_pending_inbound(k.chat, k.sender, k.id,
                                                          store::Bytes::from_vector(std::move(payload))))
                    ->has_value());
  }
  bool present(const std::string& id) {
    return rt->run(disk.store->get_pending_inbound(key(id).chat, key(id).sender, id))->value().has_value();
  }
  PendingCleanupEntry entry(const std::string& id, std::string_view seen) {
    const std::vector<std::uint8_t> bytes(seen.begin(), seen.end());
    return {key(id), zadazi::crypto::sha256(bytes)};
  }
  std::optional<std::string> clean(std::vector<PendingCleanupEntry> entries) {
    auto [tx, rx] = zadazi::runtime::make_oneshot<std::optional<std::string>>();
    rt->spawn_detached(pending_occurrence_cleanup(
        disk.store, lock, std::move(entries), [this] { cleaned = true; }, std::move(tx)));
    auto outcome = rt->run(rx.receive());
    EXPECT_TRUE(outcome && *outcome);
    return outcome && *outcome ? **outcome : std::optional<std::string>("no outcome");
  }
};

TEST_F(PendingCleanup, EveryRowGoneClearsTheRetention) {
  put("a", {'x'});
  put("b", {'y'});
  EXPECT_EQ(clean({entry("a", "x"), entry("b", "y")}), std::nullopt);
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(present("a"));
  EXPECT_FALSE(present("b"));
}

TEST_F(PendingCleanup, AChangedRowIsAConflictAndTheOthersAreStillDeleted) {
  put("a", {'x'});
  put("b", {'z'});  // changed since the commit saw 'y'
  put("c", {'w'});
  EXPECT_EQ(clean({entry("a", "x"), entry("b", "y"), entry("c", "w")}), std::string(kPendingCleanupConflict));
  EXPECT_FALSE(cleaned);  // the occurrences stay retained
  EXPECT_FALSE(present("a"));
  EXPECT_TRUE(present("b"));
  EXPECT_FALSE(present("c"));
}

TEST_F(PendingCleanup, AFailedDeleteCountsOnlyWhileTheRowIsThere) {
  put("big", std::vector<std::uint8_t>(kPendingCleanupBound + 1, 1));  // beyond the bound: the delete fails
  auto failure = clean({entry("big", "x"), entry("gone", "x")});
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("exceeds limit"), std::string::npos) << *failure;
  EXPECT_FALSE(cleaned);
  EXPECT_TRUE(present("big"));

  cleaned = false;
  EXPECT_EQ(clean({}), std::nullopt);  // nothing to delete
  EXPECT_TRUE(cleaned);
}

}  // namespace
}  // namespace orvalis::client
