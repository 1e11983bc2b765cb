// The state the server's thread and the public handles share: configuration under one mutex, the log,
// the connection handles, and the sessions themselves (server thread only).
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/ws_channel.h"
#include "velmora_test/chat_server/chat_server.h"

namespace velmora_test::chat_server_internal {

using namespace velmora_test::chat_server;

class Session;

// Where a step's outcome goes. A step dropped unfinished (its connection or the server ended first)
// reports that instead of leaving its caller waiting.
struct ResultSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StepResult> result;
  void set(StepResult r);
  std::optional<StepResult> wait(Millis limit);
};

struct PendingStep {
  PendingStep(Step s, std::shared_ptr<ResultSlot> result_slot, bool scripted)
      : step(std::move(s)), slot(std::move(result_slot)), from_script(scripted) {}
  PendingStep(PendingStep&&) noexcept = default;
  PendingStep& operator=(PendingStep&&) noexcept = default;
  ~PendingStep();
  void complete(StepResult r);

  Step step;
  std::shared_ptr<ResultSlot> slot;  // may be empty: nobody waits
  bool from_script = false;
};

struct HandlerEntry {
  Matcher match;
  Handler handler;
};
using Handlers = std::vector<HandlerEntry>;

// What a new connection runs with, fixed when it is accepted.
struct SessionSettings {
  ServerKeys keys;
  std::shared_ptr<const Bytes> signed_chain;
  HandshakePolicy policy;
  PayloadExpectations expect;
  BadPayload on_bad_payload = BadPayload::Failure;
  LoginReply login;
  LoginReply registration;
  std::optional<Address> account_lid;
  bool answer_pings = true;
  std::shared_ptr<LoginService> login_service;
  ConnectionPlan plan;
  std::function<void(Exchange&, const ClientPayloadReport&)> on_established;
};

}  // namespace velmora_test::chat_server_internal

namespace velmora_test::chat_server {

struct Connection::Impl {
  std::uint64_t id = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  ConnectionInfo info;
  std::vector<Node> received;
  boost::asio::any_io_executor executor;
  std::weak_ptr<chat_server_internal::Session> session;

  template <typename F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu);
      f(info);
    }
    cv.notify_all();
  }
};

struct ChatServer::Impl {
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::ssl::context> tls;
  std::uint16_t port = 0;
  ServerLog log;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Options options;                            // configuration; keys always present
  std::shared_ptr<const Bytes> signed_chain;  // of options.keys, renewed when they change
  std::deque<ConnectionPlan> plans;
  std::shared_ptr<const chat_server_internal::Handlers> handlers = std::make_shared<chat_server_internal::Handlers>();
  std::vector<std::shared_ptr<Connection>> connections;
  bool stopped = false;

  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::thread thread;
  std::future<void> ended;

  // Server thread only.
  std::vector<std::weak_ptr<chat_server_internal::Session>> sessions;

  [[nodiscard]] chat_server_internal::SessionSettings next_settings();
  [[nodiscard]] std::shared_ptr<const chat_server_internal::Handlers> handlers_now() const;
};

}  // namespace velmora_test::chat_server
