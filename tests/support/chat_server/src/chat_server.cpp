#include "velmora_test/chat_server/chat_server.h"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "internal/session.h"

namespace velmora_test::chat_server {

namespace net = boost::asio;
using chat_server_internal::PendingStep;
using chat_server_internal::ResultSlot;
using chat_server_internal::Session;
using chat_server_internal::SessionSettings;

namespace {

std::optional<Millis> own_limit(const Step& s) {
  if (const auto* e = std::get_if<step::Expect>(&s)) return e->timeout;
  if (const auto* r = std::get_if<step::Respond>(&s)) return r->timeout;
  if (const auto* w = std::get_if<step::Wait>(&s)) return w->duration;
  if (const auto* st = std::get_if<step::Stall>(&s)) return st->duration;
  return Millis(0);
}

}  // namespace

// ---- login replies ----

LoginReply LoginReply::success(std::vector<std::pair<std::string, Value>> attrs) {
  return with(Node("success", std::move(attrs)));
}

LoginReply LoginReply::failure(std::string reason, std::vector<std::pair<std::string, Value>> attrs) {
  Node n("failure", {{"reason", std::move(reason)}});
  for (auto& a : attrs) n.attrs.push_back(std::move(a));
  return with(std::move(n));
}

LoginReply LoginReply::stream_error(std::string code) {
  return with(Node("stream:error", {{"code", std::move(code)}}));
}

LoginReply LoginReply::nothing() { return LoginReply{Kind::Nothing, {}}; }

LoginReply LoginReply::with(Node node) { return LoginReply{Kind::Send, std::move(node)}; }

// ---- connection handles ----

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::uint64_t Connection::id() const { return impl_->id; }

ConnectionInfo Connection::info() const {
  std::lock_guard lock(impl_->mu);
  return impl_->info;
}

bool Connection::wait_established(Millis limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    return impl_->info.state == ConnectionInfo::State::Established ||
           impl_->info.state == ConnectionInfo::State::Closed;
  }) && impl_->info.state == ConnectionInfo::State::Established;
}

bool Connection::wait_closed(Millis limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->info.state == ConnectionInfo::State::Closed; });
}

std::vector<Node> Connection::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

StepResult Connection::run(Step s, Millis extra) {
  const Millis limit = own_limit(s).value_or(Millis(0)) + extra;
  auto slot = std::make_shared<ResultSlot>();
  if (info().state == ConnectionInfo::State::Closed) return {false, "the connection has ended", std::nullopt};
  net::post(impl_->executor, [weak = impl_->session, ps = PendingStep(std::move(s), slot, false)]() mutable {
    if (auto session = weak.lock()) session->enqueue(std::move(ps));
  });
  auto r = slot->wait(limit);
  if (!r) return {false, "the step did not finish in time", std::nullopt};
  return *r;
}

void Connection::post(Step s) {
  net::post(impl_->executor, [weak = impl_->session, ps = PendingStep(std::move(s), nullptr, false)]() mutable {
    if (auto session = weak.lock()) session->enqueue(std::move(ps));
  });
}

std::optional<Node> Connection::expect(Matcher m, Millis limit) {
  auto r = run(step::Expect{std::move(m), limit});
  if (!r.ok) return std::nullopt;
  return std::move(r.node);
}

// ---- the server ----

chat_server_internal::SessionSettings ChatServer::Impl::next_settings() {
  std::lock_guard lock(mu);
  SessionSettings s;
  s.keys = *options.keys;
  if (!signed_chain) signed_chain = std::make_shared<const Bytes>(encode_chain(s.keys));
  s.signed_chain = signed_chain;
  s.policy = options.policy;
  s.expect = options.expect;
  s.on_bad_payload = options.on_bad_payload;
  s.login = options.login;
  s.registration = options.registration;
  s.account_lid = options.account_lid;
  s.answer_pings = options.answer_pings;
  if (options.answer_login_queries) s.login_service = options.login_service;
  s.on_established = options.on_established;
  if (!plans.empty()) {
    s.plan = std::move(plans.front());
    plans.pop_front();
  } else {
    s.plan = options.default_plan;
  }
  if (s.plan.policy) s.policy = *s.plan.policy;
  if (s.plan.login) s.login = *s.plan.login;
  return s;
}

std::shared_ptr<const chat_server_internal::Handlers> ChatServer::Impl::handlers_now() const {
  std::lock_guard lock(mu);
  return handlers;
}

namespace {

net::awaitable<void> accept_loop(ChatServer::Impl& server, net::ip::tcp::acceptor& acceptor) {
  constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    boost::system::error_code ignored;
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
    auto conn_impl = std::make_shared<Connection::Impl>();
    conn_impl->executor = server.ioc.get_executor();
    SessionSettings settings = server.next_settings();
    const bool tls = server.tls.has_value();
    auto channel = tls ? chat_server_internal::make_tls_channel(std::move(socket), *server.tls)
                       : chat_server_internal::make_plain_channel(std::move(socket));
    {
      std::lock_guard lock(server.mu);
      conn_impl->id = server.connections.size();
      conn_impl->info.id = conn_impl->id;
    }
    auto session = std::make_shared<Session>(server, conn_impl, std::move(channel), std::move(settings), tls);
    conn_impl->session = session;
    {
      std::lock_guard lock(server.mu);
      server.connections.push_back(std::make_shared<Connection>(conn_impl));
    }
    server.cv.notify_all();
    std::erase_if(server.sessions, [](const auto& w) { return w.expired(); });
    server.sessions.push_back(session);
    net::co_spawn(
        server.ioc, [session]() { return session->run(); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
}

}  // namespace

ChatServer::ChatServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChatServer::~ChatServer() { stop(); }

std::expected<std::unique_ptr<ChatServer>, std::string> ChatServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  if (!options.keys) options.keys = ServerKeys::generate();
  if (options.tls) {
    impl->tls.emplace(net::ssl::context::tls_server);
    boost::system::error_code ec;
    impl->tls->use_certificate_chain(net::buffer(options.tls->cert_pem), ec);
    if (!ec) impl->tls->use_private_key(net::buffer(options.tls->key_pem), net::ssl::context::pem, ec);
    if (ec) return std::unexpected("the TLS certificate or key does not load: " + ec.message());
  }
  boost::system::error_code ec;
  const auto address = net::ip::make_address(options.bind, ec);
  if (ec) return std::unexpected("bad bind address " + options.bind);
  impl->acceptor = std::make_unique<net::ip::tcp::acceptor>(impl->ioc);
  const net::ip::tcp::endpoint endpoint(address, options.port);
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected("cannot listen on " + options.bind + ":" + std::to_string(options.port) + ": " +
                           ec.message());
  impl->port = impl->acceptor->local_endpoint().port();
  if (options.answer_login_queries && !options.login_service) options.login_service = LoginService::create();
  impl->options = std::move(options);
  impl->guard.emplace(impl->ioc.get_executor());
  Impl& server = *impl;
  net::co_spawn(impl->ioc, accept_loop(server, *server.acceptor), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  std::promise<void> ended;
  impl->ended = ended.get_future();
  impl->thread = std::thread([&server, done = std::move(ended)]() mutable {
    pthread_setname_np(pthread_self(), "chat-server");
    server.ioc.run();
    done.set_value();
  });
  return std::unique_ptr<ChatServer>(new ChatServer(std::move(impl)));
}

void ChatServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
  }
  net::post(s.ioc, [&s] {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    for (auto& w : s.sessions)
      if (auto session = w.lock()) session->shutdown();
    s.guard.reset();
  });
  // Every session ends once its socket is gone; a stuck one cannot keep the test waiting.
  if (s.ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) s.ioc.stop();
  s.thread.join();
  s.sessions.clear();
}

std::uint16_t ChatServer::port() const { return impl_->port; }
bool ChatServer::tls() const { return impl_->tls.has_value(); }

std::string ChatServer::url(std::string_view host) const {
  return std::string(tls() ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port()) + "/ws/chat";
}

ServerKeys ChatServer::keys() const {
  std::lock_guard lock(impl_->mu);
  return *impl_->options.keys;
}
Key32 ChatServer::root_public_key() const { return keys().root.public_key; }
std::uint32_t ChatServer::root_serial() const { return keys().root_serial; }
Key32 ChatServer::static_public_key() const { return keys().static_key.public_key; }

void ChatServer::rotate_static_key() {
  std::lock_guard lock(impl_->mu);
  impl_->options.keys->rotate_static_key();
  impl_->signed_chain.reset();
}

void ChatServer::set_policy(HandshakePolicy policy) {
  std::lock_guard lock(impl_->mu);
  impl_->options.policy = policy;
}

void ChatServer::set_expectations(PayloadExpectations expect) {
  std::lock_guard lock(impl_->mu);
  impl_->options.expect = std::move(expect);
}

void ChatServer::set_login_reply(LoginReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->options.login = std::move(reply);
}

void ChatServer::set_account_lid(std::optional<Address> lid) {
  std::lock_guard lock(impl_->mu);
  impl_->options.account_lid = std::move(lid);
}

void ChatServer::plan_next(ConnectionPlan plan) {
  std::lock_guard lock(impl_->mu);
  impl_->plans.push_back(std::move(plan));
}

void ChatServer::set_default_plan(ConnectionPlan plan) {
  std::lock_guard lock(impl_->mu);
  impl_->options.default_plan = std::move(plan);
}

void ChatServer::add_handler(Matcher match, Handler handler) {
  std::lock_guard lock(impl_->mu);
  auto next = std::make_shared<chat_server_internal::Handlers>(*impl_->handlers);
  next->push_back({std::move(match), std::move(handler)});
  impl_->handlers = std::move(next);
}

ServerLog& ChatServer::log() { return impl_->log; }

std::size_t ChatServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

std::shared_ptr<Connection> ChatServer::wait_connection(std::size_t index, Millis limit) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, limit, [&] { return impl_->connections.size() > index; });
  if (impl_->connections.size() <= index) return nullptr;
  return impl_->connections[index];
}

}  // namespace velmora_test::chat_server
