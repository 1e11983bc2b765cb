// A real worker on its own backend thread, over a real archive and store file, against the stand-in: the
// service, the phone (linking) and other users' devices with real Signal sessions. Reports are collected as
// the worker wakes the window; every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <platform/log/log.h>
#include <platform/log/testing.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/archive/archive.h"
#include "velmora/backend/backend_handle.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/message_ledger.h"
#include "velmora_test/chat_server/phone.h"
#include "velmora_test/chat_server/prekey_service.h"
#include "velmora_test/chat_server/signal_peer.h"
#include "velmora_test/temp_dir.h"

namespace orvalis::http {
class HttpClient;
}

namespace velmora::backend::testing {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;

inline const cs::Address kAccount{"15551230000", "s.whatsapp.net", 7};
inline constexpr std::int64_t kT = 1'700'000'100;

inline cs::Address user(std::string u) { return cs::Address{std::move(u), "s.whatsapp.net", 0}; }

// Log lines, waited for.
class WaitingLogger final : public platform::log::Logger {
 public:
  bool enabled(platform::log::Level, std::string_view) const override { return true; }
  void write(const platform::log::Record& record) override;
  [[nodiscard]] bool wait_for(std::string_view text, std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

struct WorkerRig : ::testing::Test {
  velmora_test::TempDir dir;
  std::unique_ptr<cs::ChatServer> server;
  std::shared_ptr<cs::LinkService> link;
  std::shared_ptr<cs::PreKeyService> prekeys = std::make_shared<cs::PreKeyService>();
  std::shared_ptr<cs::MessageLedger> ledger = std::make_shared<cs::MessageLedger>();
  std::optional<cs::DeviceBundle> account_bundle;
  BackendHandle handle;
  std::vector<WorkerReport> seen;
  WaitingLogger log;
  std::shared_ptr<orvalis::http::HttpClient> http;  // the client's, for media; none: no HTTP
  std::shared_ptr<SendPath> send_path;
  platform::log::testing::ScopedLogger log_scope{&log, platform::log::Level::Debug};

  std::filesystem::path account_folder() const { return dir / "account"; }

  // The stand-in for a device that still has to be linked (QR or code), or for the linked device 7 of
  // 15551230000 (`prelink` has made its store).
  void start_server(bool linking);
  // A store file with the device's identity, as a linked device has it; the archive with the phone's
  // chat-lock state known, so that reports flow from the start.
  void prelink();
  void mark_state_known();
  void start_worker();
  void stop_worker();
  // The key of the store file that `prelink` makes, in hex (for a worker in another process).
  static std::string store_key_hex();
  // The linked device's worker, connected: its connection in `conn`.
  void begin_connected();
  std::shared_ptr<cs::Connection> conn;

  // The first report from `from` on that `match` accepts; none when the limit passes first.
  std::optional<std::size_t> wait_report(const std::function<bool(const WorkerReport&)>& match,
                                         std::chrono::milliseconds limit = 20s, std::size_t from = 0);
  template <typename P>
  const P* wait(const std::function<bool(const P&)>& match = {}, std::chrono::milliseconds limit = 20s,
                std::size_t from = 0) {
    auto at = wait_report(
        [&](const WorkerReport& r) {
          const auto* p = std::get_if<P>(&r.payload);
          return p != nullptr && (!match || match(*p));
        },
        limit, from);
    return at ? std::get_if<P>(&seen[*at].payload) : nullptr;
  }
  std::optional<std::size_t> wait_link(LinkState::Kind kind, std::chrono::milliseconds limit = 20s,
                                       std::size_t from = 0);

  std::shared_ptr<cs::Connection> connection(std::size_t index);
  cs::SignalPeer peer(cs::Address device, std::uint64_t seed);
  cs::Node direct(cs::SignalPeer& p, const std::string& id, const std::string& text);

  // The archive as it is on disk (with the worker stopped or between its writes).
  archive::Archive open_archive();

  void TearDown() override;

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::uint64_t wakes_ = 0;
};

}  // namespace velmora::backend::testing
