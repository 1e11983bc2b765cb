// The client benchmarks' shared set-up: an account over a fresh encrypted store file, and a client built over
// it that dials the stand-in chat server. Only the benchmarks that link the client and the stand-in include it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "orvalis/client/client.h"
#include "orvalis/client/client_builder.h"
#include "orvalis/http/http_client.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/binary/jid.h"
#include "zadazi/runtime/asio_runtime.h"

namespace bench_common {

// The version fetch has nothing to reach in a benchmark; the built-in version is used.
class NoHttp final : public orvalis::http::HttpClient {
 public:
  zadazi::runtime::Task<std::expected<orvalis::http::HttpResponse, orvalis::http::HttpError>> execute(
      orvalis::http::HttpRequest) override {
    co_return std::unexpected(orvalis::http::HttpError{"no version fetch in the benchmark"});
  }
};

// The account every client benchmark logs in as.
inline zadazi::binary::Jid bench_account() {
  return zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, 7);
}

// A new store file at `file` with the account's phone number set.
inline std::expected<std::shared_ptr<orvalis::persistence::PersistenceManager>, std::string> open_account(
    const std::shared_ptr<zadazi::runtime::AsioRuntime>& rt, const std::filesystem::path& file) {
  orvalis::sqlite_storage::SqliteStoreConfig config;
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  config.key.emplace(std::span<const std::uint8_t, 32>(key));
  auto store = rt->block_on(orvalis::sqlite_storage::SqliteStore::open(rt, file.string(), config));
  if (!store || !*store) return std::unexpected("the store did not open");
  auto pm = rt->block_on(orvalis::persistence::PersistenceManager::open(**store, *rt, {}));
  if (!pm || !*pm) return std::unexpected("the persistence manager did not open");
  auto manager = **pm;
  orvalis::persistence::DeviceCommand set_pn = orvalis::persistence::cmd::SetPn{bench_account()};
  (void)rt->block_on(manager->process_device_command(std::move(set_pn)));
  return manager;
}

// A client over `pm` that dials `server` and trusts its certificate root.
inline std::expected<std::shared_ptr<orvalis::client::Client>, std::string> build_stand_in_client(
    const std::shared_ptr<zadazi::runtime::AsioRuntime>& rt,
    std::shared_ptr<orvalis::persistence::PersistenceManager> pm, const velmora_test::chat_server::ChatServer& server,
    bool device_registry = false) {
  orvalis::client::ClientOptions options;
  options.override_version = orvalis::client::kBuiltInClientVersion;
  options.trust_root = orvalis::client::TrustRoot{server.root_public_key(), server.root_serial()};
  orvalis::client::ClientBuilder builder;
  builder.runtime(rt)
      .persistence_manager(std::move(pm))
      .transport_factory(velmora_test::transport_factory(server.url()))
      .http_client(std::make_shared<NoHttp>())
      .options(std::move(options));
  if (device_registry) builder.device_registry(true);
  auto built = builder.build();
  if (!built) return std::unexpected("the client did not build");
  return *built;
}

}  // namespace bench_common
