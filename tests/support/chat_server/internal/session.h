// One connection on the server's thread: the byte stream (intro, frames), the handshake, the login
// answer, stanzas in both directions, the step runner and the ordered writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include "internal/server_core.h"

namespace velmora_test::chat_server_internal {

class Session final : public std::enable_shared_from_this<Session>, public Exchange {
 public:
  Session(ChatServer::Impl& server, std::shared_ptr<Connection::Impl> conn, std::unique_ptr<WsChannel> channel,
          SessionSettings settings, bool tls);
  ~Session() override;

  net::awaitable<void> run();
  void enqueue(PendingStep ps);
  // Ends the connection at once (server stop).
  void shutdown();

  // Exchange
  [[nodiscard]] std::uint64_t connection_id() const override;
  [[nodiscard]] ConnectionInfo info() const override;
  StepResult send(const Node& node) override;
  void post(Step s) override;
  void close(std::uint16_t code, std::string reason) override;
  void drop() override;

 private:
  enum class Stage { Intro, Hello, Finish, Transport, Halted };
  struct OutMessage {
    Bytes bytes;
    bool binary = true;
  };
  struct OutClose {
    std::uint16_t code;
    std::string reason;
  };
  struct OutDrop {};
  using Outgoing = std::variant<OutMessage, OutClose, OutDrop>;

  net::awaitable<void> reader();
  net::awaitable<void> writer();
  net::awaitable<void> runner();
  net::awaitable<StepResult> execute(Step& s);
  net::awaitable<void> wait_signal(net::steady_timer& timer, std::chrono::steady_clock::time_point until);
  net::awaitable<std::optional<Node>> await_stanza(const Matcher& m, Millis limit);

  void on_bytes(const Bytes& data);
  void on_frame(std::span<const std::uint8_t> frame);
  void on_hello(std::span<const std::uint8_t> frame);
  void established();
  void on_stanza(Node node);
  void answer_login(const ClientPayloadReport& report);

  void queue(Outgoing item);
  [[nodiscard]] Bytes seal_frame(std::span<const std::uint8_t> plaintext);
  StepResult send_stanza(const Node& node, bool compress);
  void halt(std::string why);
  void log(LogEntry::Kind kind, std::string text, std::optional<Node> node = std::nullopt);
  void wake_runner() { runner_signal_.cancel(); }

  ChatServer::Impl& server_;
  std::shared_ptr<Connection::Impl> conn_;
  std::unique_ptr<WsChannel> channel_;
  SessionSettings settings_;
  bool tls_;

  Stage stage_ = Stage::Intro;
  Bytes inbuf_;
  std::optional<NoiseResponder> responder_;
  Secret32 recv_key_;
  Secret32 send_key_;
  std::uint64_t recv_counter_ = 0;
  std::uint64_t send_counter_ = 0;

  bool closed_ = false;       // the read side has ended
  bool write_ended_ = false;  // a close or drop went out
  bool stalled_ = false;
  bool server_closed_ = false;
  bool dropped_ = false;
  std::deque<Node> inbox_;
  std::deque<PendingStep> steps_;
  std::deque<Outgoing> outbox_;
  net::steady_timer runner_signal_;
  net::steady_timer writer_signal_;
};

}  // namespace velmora_test::chat_server_internal
