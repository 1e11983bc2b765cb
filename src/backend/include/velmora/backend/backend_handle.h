// One account's backend: a thread "velmora-backend" that owns an async runtime and runs the account's worker
// until it is told to stop. The window holds a BackendHandle per account and uses it from its own thread
// only: `send` queues a command and never waits, `take_reports` hands over what the worker reported since
// the last frame, `shut_down` and `wait_for_shutdown` end the backend. The worker begins only when the
// start gate is fired; a gate dropped unfired ends the backend without running it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/backend/channels.h"
#include "velmora/backend/worker_command.h"
#include "velmora/backend/worker_report.h"
#include "zadazi/runtime/named_thread.h"
#include "zadazi/runtime/runtime.h"

namespace orvalis::client {
class Client;
class ClientBuilder;
}  // namespace orvalis::client

namespace velmora::backend {

inline constexpr std::string_view kBackendTarget = "velmora::backend";

// How an account's protocol client reaches the service: the application gives the transport (through its
// proxy), the HTTP client and the client's options; tests point it at a stand-in.
class ClientSetup {
 public:
  virtual ~ClientSetup() = default;
  // Sets the transport factory, the HTTP client and the options on the builder of a new client; the reason
  // when no connection may be made (an unusable proxy: never a direct connection instead).
  [[nodiscard]] virtual std::optional<std::string> configure(
      orvalis::client::ClientBuilder& builder, const std::shared_ptr<zadazi::runtime::Runtime>& runtime) = 0;
  // The key of the account's protocol store ("session.db"); none for a plain file; the reason when the key
  // cannot be had (the store is then not opened: never a plain file instead).
  [[nodiscard]] virtual std::expected<std::optional<std::array<std::uint8_t, 32>>, std::string> store_key() = 0;
  // For the worker's own web fetches (link previews): a connection through the configured proxy when one
  // applies to the host, none for a direct connection, or the reason no connection may be made.
  using WebConnect = std::function<std::expected<int, std::string>(const std::string& host, std::uint16_t port,
                                                                   std::chrono::milliseconds limit)>;
  [[nodiscard]] virtual std::expected<std::optional<WebConnect>, std::string> web_proxy(const std::string& host) {
    (void)host;
    return std::optional<WebConnect>();
  }
};

// The client's send path (built beside the receive path): sends one text message that the worker has filed
// as pending. None: sends stay pending until a send path is given.
class SendPath {
 public:
  virtual ~SendPath() = default;
  // The error text when the message did not go out.
  [[nodiscard]] virtual zadazi::runtime::Task<std::optional<std::string>> send_text(
      std::shared_ptr<orvalis::client::Client> client, std::string chat, std::string id,
      WorkerCommand::TextMessage message) = 0;
  // A message the worker has filed as pending, encoded, with the chat's disappearing timer. Without a send
  // path the client's own send carries it.
  [[nodiscard]] virtual zadazi::runtime::Task<std::optional<std::string>> send_encoded(
      std::shared_ptr<orvalis::client::Client> client, std::string chat, std::string id, std::vector<std::uint8_t> raw,
      std::optional<std::uint32_t> timer);
};

// What the window gives a new backend.
struct StartArgs {
  std::string account_id;
  std::filesystem::path archive_folder;      // "archive.db" and "session.db"
  std::filesystem::path attachments_folder;  // "media", "avatars", "stickers"
  bool basic_key_store = false;              // the archive key in a 0600 file instead of the Secret Service
  std::shared_ptr<ClientSetup> client_setup;
  std::shared_ptr<SendPath> send_path;
  std::function<void()> wake;  // asks the window for a frame; any thread
  std::size_t blocking_threads = 8;
};

using CommandInbox = Inbox<WorkerCommand>;
using Reports = ReportQueue<WorkerReport>;

// The worker's ends of a handle made without a backend thread, for a stand-in worker (tests, benchmarks):
// the command receiver and the report queue, with the window's waker rung after each report.
struct WorkerEnds {
  CommandInbox::Receiver commands;
  std::shared_ptr<Reports> reports;
  std::function<void()> wake;

  void report(WorkerReport report) const;
  // Every queued command, in order.
  [[nodiscard]] std::vector<WorkerCommand> take_commands();
};

class BackendHandle {
 public:
  BackendHandle() = default;
  // A handle whose worker is the caller's: both channels, no thread and no gate.
  [[nodiscard]] static std::pair<BackendHandle, WorkerEnds> connect();
  BackendHandle(BackendHandle&&) noexcept = default;
  // The handle assigned over is let go first, as its destructor would.
  BackendHandle& operator=(BackendHandle&& other) noexcept;
  // Drops the gate unfired and sends Stop; the thread is released, not joined.
  ~BackendHandle();

  // Lets the worker begin (once).
  void fire_start_gate();
  // Drops the gate unfired (once): a backend still waiting there ends without running its worker.
  void drop_start_gate();
  // Queues the command; never blocks. While `stopped` only Stop passes; after the worker ended it is dropped.
  void send(WorkerCommand command);
  // Every waiting report, in order; empty when none waits.
  [[nodiscard]] std::vector<WorkerReport> take_reports();
  // Drops the gate, sends Stop and joins the thread.
  void shut_down();

  bool stopped = false;

  // The report queue (for measuring it).
  [[nodiscard]] const Reports& reports() const noexcept { return *reports_; }

 private:
  friend BackendHandle start(StartArgs args);
  friend bool wait_for_shutdown(BackendHandle& handle, std::chrono::steady_clock::time_point deadline);
  void release() noexcept;
  struct Gate;
  std::shared_ptr<Gate> start_gate_;
  std::shared_ptr<Reports> reports_;
  CommandInbox::Sender commands_;
  std::optional<zadazi::runtime::NamedThread> thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Creates both channels and the runtime, spawns the backend thread (waiting at its gate) and returns the
// handle. A runtime or thread that cannot be made ends the process with its message.
[[nodiscard]] BackendHandle start(StartArgs args);

// For a backend already told to stop: joins it when it finishes before `deadline` (checking every 10 ms);
// otherwise logs "the backend was still busy when Velmora quit", releases the thread and returns false.
[[nodiscard]] bool wait_for_shutdown(BackendHandle& handle, std::chrono::steady_clock::time_point deadline);

// At exit: Stop to every backend first, then one deadline 10 s later for all of them together.
void shut_down_all(std::vector<BackendHandle*> handles);

}  // namespace velmora::backend
