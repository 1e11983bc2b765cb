#include "worker_fixture.h"

#include "orvalis/client/client.h"
#include "orvalis/client/client_builder.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "stand_in_setup.h"
#include "zadazi/runtime/asio_runtime.h"

namespace velmora::backend::testing {

namespace {

constexpr std::array<std::uint8_t, 32> kStoreKey = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2,
                                                    3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6};

}  // namespace

void WaitingLogger::write(const platform::log::Record& record) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(record.message);
  changed_.notify_all();
}

bool WaitingLogger::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  });
}

std::string WorkerRig::store_key_hex() { return cs::to_hex(kStoreKey); }

void WorkerRig::start_server(bool linking) {
  cs::Options o;
  if (linking) {
    link = cs::LinkService::create();
    o.on_established = link->on_established();
  } else {
    o.expect.kind = cs::PayloadExpectations::Kind::Login;
    o.expect.username = 15551230000;
    o.expect.device = 7;
  }
  auto s = cs::ChatServer::start(std::move(o));
  ASSERT_TRUE(s.has_value()) << (s ? "" : s.error());
  server = std::move(*s);
  if (link) link->install(*server);
  prekeys->install(*server);
  ledger->install(*server);
}

void WorkerRig::prelink() {
  auto rt = *zadazi::runtime::AsioRuntime::start({.worker_threads = 1, .blocking_threads = 1});
  {
    orvalis::sqlite_storage::SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(kStoreKey));
    std::filesystem::create_directories(account_folder());
    auto store = rt->block_on(
        orvalis::sqlite_storage::SqliteStore::open(rt, (account_folder() / "session.db").string(), std::move(config)));
    ASSERT_TRUE(store && *store);
    auto pm = rt->block_on(orvalis::persistence::PersistenceManager::open(**store, *rt));
    ASSERT_TRUE(pm && *pm);
    auto set = rt->block_on((**pm)->process_device_command(
        orvalis::persistence::cmd::SetPn{zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, 7)}));
    ASSERT_TRUE(set);
    auto flushed = rt->block_on((**pm)->flush());
    ASSERT_TRUE(flushed && *flushed);
    account_bundle = cs::bundle_of((**pm)->device_snapshot()->row, kAccount.device);
  }
  rt->shutdown();
  mark_state_known();
}

void WorkerRig::mark_state_known() {
  auto a = open_archive();
  ASSERT_TRUE(a.set_meta("chat_privacy_ready_v1", "complete"));
}

archive::Archive WorkerRig::open_archive() {
  std::filesystem::create_directories(account_folder());
  const auto path = account_folder() / "archive.db";
  auto store = archive::make_key_store(archive::KeyStorage::BasicFile, path);
  auto a = archive::Archive::open(path, *store);
  if (!a) {
    ADD_FAILURE() << a.error().message();
    std::abort();
  }
  return std::move(*a);
}

void WorkerRig::start_worker() {
  StartArgs args;
  args.account_id = "1";
  args.archive_folder = account_folder();
  args.attachments_folder = dir / "files";
  args.basic_key_store = true;
  args.blocking_threads = 4;
  args.client_setup = std::make_shared<StandInSetup>(
      server->url(), orvalis::client::TrustRoot{server->root_public_key(), server->root_serial()}, kStoreKey, http);
  args.send_path = send_path;
  args.wake = [this] {
    std::lock_guard lock(mutex_);
    ++wakes_;
    woken_.notify_all();
  };
  seen.clear();
  handle = start(std::move(args));
  handle.fire_start_gate();
}

void WorkerRig::begin_connected() {
  prelink();
  start_server(false);
  start_worker();
  conn = connection(0);
  ASSERT_TRUE(wait_link(LinkState::Kind::Connected, 30s));
}

void WorkerRig::stop_worker() {
  handle.shut_down();
  for (auto& r : handle.take_reports()) seen.push_back(std::move(r));
}

std::optional<std::size_t> WorkerRig::wait_report(const std::function<bool(const WorkerReport&)>& match,
                                                  std::chrono::milliseconds limit, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t wakes;
    {
      std::lock_guard lock(mutex_);
      wakes = wakes_;
    }
    for (auto& r : handle.take_reports()) seen.push_back(std::move(r));
    for (std::size_t i = from; i < seen.size(); ++i)
      if (match(seen[i])) return i;
    std::unique_lock lock(mutex_);
    if (!woken_.wait_until(lock, deadline, [&] { return wakes_ != wakes; })) return std::nullopt;
  }
}

std::optional<std::size_t> WorkerRig::wait_link(LinkState::Kind kind, std::chrono::milliseconds limit,
                                                std::size_t from) {
  return wait_report(
      [kind](const WorkerReport& r) {
        const auto* l = std::get_if<WorkerReport::LinkState>(&r.payload);
        return l != nullptr && l->state.kind == kind;
      },
      limit, from);
}

std::shared_ptr<cs::Connection> WorkerRig::connection(std::size_t index) {
  auto c = server->wait_connection(index, 20s);
  EXPECT_TRUE(c && c->wait_established(20s));
  return c;
}

cs::SignalPeer WorkerRig::peer(cs::Address device, std::uint64_t seed) {
  cs::SignalPeer p(std::move(device), seed);
  EXPECT_TRUE(account_bundle);
  if (account_bundle) {
    EXPECT_TRUE(p.open_session(kAccount, *account_bundle));
  }
  return p;
}

cs::Node WorkerRig::direct(cs::SignalPeer& p, const std::string& id, const std::string& text) {
  auto enc = p.encrypt(kAccount, cs::pad_plaintext(cs::text_payload(text)));
  EXPECT_TRUE(enc.has_value());
  return cs::message_stanza(id, p.address(), std::nullopt, kT, {enc.value_or(cs::EncPayload{})});
}

void WorkerRig::TearDown() {
  handle.shut_down();
  if (server) server->stop();
}

}  // namespace velmora::backend::testing
