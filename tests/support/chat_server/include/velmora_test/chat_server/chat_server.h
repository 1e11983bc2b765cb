// A stand-in of the service's chat endpoint on loopback: a WebSocket server (plain, or TLS with a test
// certificate) that reads the connection header and the edge-routing pre-intro, answers the XX, IK and
// XXfallback handshakes with a certificate chain signed by a root key the test gives the client, checks
// the client payload, answers the login, and then runs each connection's script while handlers answer
// what they match. Everything it sees and does goes to its log.
//
// Threads: the server runs on one thread of its own; every public call is thread-safe and no call
// blocks longer than the limit it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora_test/chat_server/certificates.h"
#include "velmora_test/chat_server/client_payload.h"
#include "velmora_test/chat_server/login_service.h"
#include "velmora_test/chat_server/noise_responder.h"
#include "velmora_test/chat_server/script.h"
#include "velmora_test/chat_server/server_log.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

struct TlsIdentity {
  std::string cert_pem;  // the chain the server presents
  std::string key_pem;
};

// The stanza that answers a valid client payload. Success gets "t" (the server's clock) and, when the
// server has an account LID, "lid", unless the node already carries them.
struct LoginReply {
  enum class Kind { Send, Nothing };
  Kind kind = Kind::Send;
  Node node;

  [[nodiscard]] static LoginReply success(std::vector<std::pair<std::string, Value>> attrs = {});
  [[nodiscard]] static LoginReply failure(std::string reason, std::vector<std::pair<std::string, Value>> attrs = {});
  [[nodiscard]] static LoginReply stream_error(std::string code);
  [[nodiscard]] static LoginReply nothing();
  [[nodiscard]] static LoginReply with(Node node);
};

enum class BadPayload {
  Failure,  // answer <failure reason="400"/> (and log the problems)
  Close,    // WebSocket close 4400
  Accept,   // carry on as if it were valid
};

// What the server does with the client's first handshake message.
struct AnswerHello {
  HelloFaults faults;
};
using HelloAction = std::variant<AnswerHello, step::Stall, step::Drop, step::Close, step::Truncated, step::Garbage>;

// How one connection goes. Plans queued with plan_next() are taken by the next connections in order;
// the others follow Options::default_plan.
struct ConnectionPlan {
  HelloAction on_hello = AnswerHello{};
  std::optional<HandshakePolicy> policy;  // none: the server's
  std::optional<LoginReply> login;        // none: the server's
  Script script;                          // run after the login reply
};

struct ConnectionInfo {
  enum class State { Opening, Handshaking, Established, Closed };
  std::uint64_t id = 0;
  State state = State::Opening;
  bool tls = false;
  std::string path;
  std::string origin;
  std::string host;
  std::optional<Bytes> routing_info;
  std::optional<Pattern> pattern;
  std::optional<ClientPayloadReport> payload;
  std::size_t stanzas_received = 0;
  std::string close_reason;
};

// A handle on one accepted connection. Calls made after the connection ended fail at once.
class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  ~Connection();

  [[nodiscard]] std::uint64_t id() const;
  [[nodiscard]] ConnectionInfo info() const;
  [[nodiscard]] bool wait_established(Millis limit) const;
  [[nodiscard]] bool wait_closed(Millis limit) const;
  // Every stanza the client sent on this connection, in order.
  [[nodiscard]] std::vector<Node> received() const;

  // Queues a step behind the script and waits for its result (at most the step's own limit plus
  // `extra`, or `extra` for steps without one).
  StepResult run(Step s, Millis extra = Millis(10000));
  void post(Step s);
  StepResult send(const Node& node) { return run(step::Send{node}); }
  std::optional<Node> expect(Matcher m, Millis limit);
  void close(std::uint16_t code = 1000, std::string reason = {}) { post(step::Close{code, std::move(reason)}); }
  void drop() { post(step::Drop{}); }

 private:
  std::shared_ptr<Impl> impl_;
};

struct Options {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::optional<TlsIdentity> tls;
  std::optional<ServerKeys> keys;  // none: fresh keys
  HandshakePolicy policy;
  PayloadExpectations expect;
  BadPayload on_bad_payload = BadPayload::Failure;
  LoginReply login = LoginReply::success();
  LoginReply registration = LoginReply::nothing();  // the answer to a registration payload
  std::optional<Address> account_lid;
  bool answer_pings = true;  // iq get w:p answered with a result carrying "t"
  // What nobody else answered of the client's post-login queries (login_service.h); none: made at start.
  bool answer_login_queries = true;
  std::shared_ptr<LoginService> login_service;
  ConnectionPlan default_plan;
  // Called on the server's thread once the handshake is done and the login answer queued: where the
  // service's own first moves go (the phone's side of pairing, for one).
  std::function<void(Exchange&, const ClientPayloadReport&)> on_established;
};

class ChatServer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<ChatServer>, std::string> start(Options options = {});
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // Ends every connection and the server's thread; idempotent.
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] bool tls() const;
  // ws://host:port/ws/chat, or wss:// with TLS.
  [[nodiscard]] std::string url(std::string_view host = "127.0.0.1") const;

  [[nodiscard]] ServerKeys keys() const;
  [[nodiscard]] Key32 root_public_key() const;
  [[nodiscard]] std::uint32_t root_serial() const;
  [[nodiscard]] Key32 static_public_key() const;
  // New handshakes use a new static key; IK hellos for the old one get the fallback.
  void rotate_static_key();

  void set_policy(HandshakePolicy policy);
  void set_expectations(PayloadExpectations expect);
  void set_login_reply(LoginReply reply);
  void set_account_lid(std::optional<Address> lid);
  void plan_next(ConnectionPlan plan);
  void set_default_plan(ConnectionPlan plan);
  // Handlers run in the order added, before the built-in ping answer; they apply to every connection.
  void add_handler(Matcher match, Handler handler);

  [[nodiscard]] ServerLog& log();
  [[nodiscard]] std::size_t connection_count() const;
  // The connection accepted `index`-th (from 0), waiting at most `limit` for it.
  [[nodiscard]] std::shared_ptr<Connection> wait_connection(std::size_t index, Millis limit) const;

  struct Impl;

 private:
  explicit ChatServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora_test::chat_server
