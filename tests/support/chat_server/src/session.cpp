#include "internal/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstring>

#include "zadazi/base/service_values.h"

namespace velmora_test::chat_server_internal {

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kInboxLimit = 10000;
using Clock = std::chrono::steady_clock;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void put_length(Bytes& out, std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

Bytes plain_frame(std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(payload.size() + 3);
  put_length(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes garbage_frame(std::size_t length) { return plain_frame(random_bytes(length)); }

Bytes truncated_frame(const step::Truncated& t) {
  Bytes out;
  put_length(out, t.announced);
  const Bytes body = random_bytes(std::min(t.sent, t.announced));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Steps that write encrypted frames need the handshake to be done first.
bool needs_keys(const Step& s) {
  return std::holds_alternative<step::Send>(s) || std::holds_alternative<step::SendBatch>(s) ||
         std::holds_alternative<step::Expect>(s) || std::holds_alternative<step::Respond>(s) ||
         std::holds_alternative<step::Undecodable>(s) || std::holds_alternative<step::Stall>(s) ||
         std::holds_alternative<step::Run>(s);
}

}  // namespace

void ResultSlot::set(StepResult r) {
  {
    std::lock_guard lock(mu);
    if (result) return;
    result = std::move(r);
  }
  cv.notify_all();
}

std::optional<StepResult> ResultSlot::wait(Millis limit) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, limit, [&] { return result.has_value(); });
  return result;
}

PendingStep::~PendingStep() {
  if (slot) slot->set({false, "the connection ended before the step ran", std::nullopt});
}

void PendingStep::complete(StepResult r) {
  if (slot) slot->set(std::move(r));
  slot.reset();
}

Session::Session(ChatServer::Impl& server, std::shared_ptr<Connection::Impl> conn, std::unique_ptr<WsChannel> channel,
                 SessionSettings settings, bool tls)
    : server_(server),
      conn_(std::move(conn)),
      channel_(std::move(channel)),
      settings_(std::move(settings)),
      tls_(tls),
      runner_signal_(server.ioc),
      writer_signal_(server.ioc) {}

Session::~Session() = default;

void Session::log(LogEntry::Kind kind, std::string text, std::optional<Node> node) {
  server_.log.add(LogEntry{conn_->id, kind, std::move(text), std::move(node)});
}

net::awaitable<void> Session::run() {
  auto self = shared_from_this();
  UpgradeInfo up;
  auto failed = co_await channel_->accept(up);
  conn_->update([&](ConnectionInfo& i) {
    i.tls = tls_;
    i.path = up.path;
    i.origin = up.origin;
    i.host = up.host;
  });
  if (failed) {
    closed_ = true;
    conn_->update([&](ConnectionInfo& i) {
      i.state = ConnectionInfo::State::Closed;
      i.close_reason = *failed;
    });
    log(LogEntry::Kind::Closed, *failed);
    co_return;
  }
  conn_->update([](ConnectionInfo& i) { i.state = ConnectionInfo::State::Handshaking; });
  log(LogEntry::Kind::Accepted,
      "path " + up.path + (up.origin.empty() ? "" : ", origin " + up.origin) + (tls_ ? ", over TLS" : ""));
  for (auto& s : settings_.plan.script) steps_.emplace_back(std::move(s), nullptr, true);
  settings_.plan.script.clear();
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  net::co_spawn(
      server_.ioc, [self]() { return self->writer(); }, rethrow);
  net::co_spawn(
      server_.ioc, [self]() { return self->runner(); }, rethrow);
  co_await reader();
}

net::awaitable<void> Session::reader() {
  std::string why;
  while (true) {
    auto r = co_await channel_->read();
    if (r.ec) {
      if (dropped_) {
        why = "dropped by the server";
      } else if (r.ec == boost::beast::websocket::error::closed) {
        const std::string peer = channel_->peer_close();
        why = (server_closed_ ? "closed by the server, " : "closed by the client, ") +
              (peer.empty() ? std::string("no code") : peer);
      } else {
        why = "ended: " + r.ec.message();
      }
      break;
    }
    if (!r.binary) {
      log(LogEntry::Kind::BadFrame, "a text message of " + std::to_string(r.data.size()) + " bytes");
      continue;
    }
    on_bytes(r.data);
  }
  closed_ = true;
  stage_ = Stage::Halted;
  conn_->update([&](ConnectionInfo& i) {
    i.state = ConnectionInfo::State::Closed;
    i.close_reason = why;
  });
  log(LogEntry::Kind::Closed, why);
  wake_runner();
  writer_signal_.cancel();
}

void Session::on_bytes(const Bytes& data) {
  inbuf_.insert(inbuf_.end(), data.begin(), data.end());
  size_t used = 0;
  while (stage_ != Stage::Halted) {
    const size_t left = inbuf_.size() - used;
    const std::uint8_t* p = inbuf_.data() + used;
    if (stage_ == Stage::Intro) {
      if (left < 4) break;
      std::optional<Bytes> routing;
      size_t header_at = 0;
      if (p[0] == 'E' && p[1] == 'D') {
        if (left < 7) break;
        const size_t n = size_t{p[4]} << 16 | size_t{p[5]} << 8 | p[6];
        if (p[2] != 0 || p[3] != 1) {
          halt("the edge-routing pre-intro has version bytes " + std::to_string(p[2]) + " " + std::to_string(p[3]));
          break;
        }
        if (left < 7 + n + 4) break;
        routing = Bytes(p + 7, p + 7 + n);
        header_at = 7 + n;
      }
      if (std::memcmp(p + header_at, kConnectionHeader, 4) != 0) {
        halt("the connection does not start with the connection header");
        break;
      }
      used += header_at + 4;
      conn_->update([&](ConnectionInfo& i) { i.routing_info = routing; });
      log(LogEntry::Kind::Intro, routing ? "edge-routing pre-intro with " + std::to_string(routing->size()) +
                                               " bytes of routing info: " + to_hex(*routing)
                                         : "connection header");
      stage_ = Stage::Hello;
      continue;
    }
    if (left < 3) break;
    const size_t n = size_t{p[0]} << 16 | size_t{p[1]} << 8 | p[2];
    if (left < 3 + n) break;
    used += 3 + n;
    on_frame(std::span(p + 3, n));
  }
  inbuf_.erase(inbuf_.begin(), inbuf_.begin() + static_cast<std::ptrdiff_t>(std::min(used, inbuf_.size())));
}

void Session::halt(std::string why) {
  log(LogEntry::Kind::HandshakeFailed, why);
  stage_ = Stage::Halted;
  queue(OutDrop{});
}

void Session::on_frame(std::span<const std::uint8_t> frame) {
  switch (stage_) {
    case Stage::Hello:
      on_hello(frame);
      return;
    case Stage::Finish: {
      auto r = responder_->read_client_finish(frame);
      if (!r) {
        halt(r.error());
        return;
      }
      established();
      return;
    }
    case Stage::Transport: {
      auto plain = gcm_open(recv_key_.span(), recv_counter_, {}, frame);
      if (!plain) {
        // The counters no longer agree: nothing later can be read either.
        log(LogEntry::Kind::BadFrame, "frame " + std::to_string(recv_counter_) + " does not decrypt; dropping");
        stage_ = Stage::Halted;
        queue(OutDrop{});
        return;
      }
      ++recv_counter_;
      auto node = decode_stanza(*plain);
      if (!node) {
        log(LogEntry::Kind::BadFrame, "undecodable stanza (" + node.error().message() + "): " + to_hex(*plain));
        return;
      }
      on_stanza(std::move(*node));
      return;
    }
    default:
      return;
  }
}

void Session::on_hello(std::span<const std::uint8_t> frame) {
  std::visit(Overloaded{
                 [&](const AnswerHello& a) {
                   responder_.emplace(settings_.keys, settings_.policy, a.faults, settings_.signed_chain);
                   auto reply = responder_->read_client_hello(frame);
                   if (!reply) {
                     halt(reply.error());
                     return;
                   }
                   queue(OutMessage{plain_frame(*reply)});
                   if (responder_->expects_finish()) {
                     stage_ = Stage::Finish;
                   } else {
                     established();
                   }
                 },
                 [&](const step::Stall&) {
                   log(LogEntry::Kind::Step, "the hello stays unanswered");
                   stage_ = Stage::Halted;
                 },
                 [&](const step::Drop&) {
                   log(LogEntry::Kind::Step, "dropping the connection instead of answering the hello");
                   stage_ = Stage::Halted;
                   queue(OutDrop{});
                 },
                 [&](const step::Close& c) {
                   log(LogEntry::Kind::Step, "closing with " + std::to_string(c.code) + " instead of answering");
                   stage_ = Stage::Halted;
                   queue(OutClose{c.code, c.reason});
                 },
                 [&](const step::Truncated& t) {
                   log(LogEntry::Kind::Step, "answering the hello with a truncated frame");
                   stage_ = Stage::Halted;
                   queue(OutMessage{truncated_frame(t)});
                 },
                 [&](const step::Garbage& g) {
                   log(LogEntry::Kind::Step, "answering the hello with a garbage frame");
                   stage_ = Stage::Halted;
                   queue(OutMessage{garbage_frame(g.length)});
                 },
             },
             settings_.plan.on_hello);
}

void Session::established() {
  auto [c2s, s2c] = responder_->transport_keys();
  recv_key_ = c2s;
  send_key_ = s2c;
  stage_ = Stage::Transport;
  const Pattern pattern = responder_->pattern();
  ClientPayloadReport report =
      check_client_payload(responder_->client_payload(), responder_->client_static(), settings_.expect);
  log(LogEntry::Kind::Handshake,
      std::string(pattern_name(pattern)) + " with client key " + to_hex(responder_->client_static()));
  log(LogEntry::Kind::Payload, report.summary());
  conn_->update([&](ConnectionInfo& i) {
    i.state = ConnectionInfo::State::Established;
    i.pattern = pattern;
    i.payload = report;
  });
  answer_login(report);
  if (settings_.on_established) settings_.on_established(*this, report);
  wake_runner();
}

void Session::answer_login(const ClientPayloadReport& report) {
  if (!report.ok()) {
    switch (settings_.on_bad_payload) {
      case BadPayload::Failure:
        (void)send_stanza(Node("failure", {{"reason", std::string("400")}}), false);
        return;
      case BadPayload::Close:
        queue(OutClose{4400, "bad client payload"});
        return;
      case BadPayload::Accept:
        break;
    }
  }
  const LoginReply& reply =
      report.kind == ClientPayloadReport::Kind::Registration ? settings_.registration : settings_.login;
  if (reply.kind == LoginReply::Kind::Nothing) return;
  Node n = reply.node;
  if (n.tag == "success") {
    if (!n.attr("t")) n.set("t", std::to_string(unix_now()));
    if (!n.attr("lid") && settings_.account_lid) n.set("lid", *settings_.account_lid);
  }
  (void)send_stanza(n, false);
}

void Session::on_stanza(Node node) {
  log(LogEntry::Kind::Received, {}, node);
  {
    std::lock_guard lock(conn_->mu);
    conn_->received.push_back(node);
    ++conn_->info.stanzas_received;
  }
  conn_->cv.notify_all();
  bool consumed = false;
  if (!stalled_) {
    const auto handlers = server_.handlers_now();
    for (const auto& h : *handlers) {
      if (!h.match.matches(node)) continue;
      if (h.handler(*this, node) == Handled::Consumed) {
        consumed = true;
        break;
      }
    }
    if (!consumed && settings_.answer_pings && match_iq("get", "w:p").matches(node)) {
      Node pong = iq_result(node);
      pong.set("t", std::to_string(unix_now()));
      (void)send(pong);
    }
    if (!consumed && settings_.login_service) (void)settings_.login_service->answer(*this, node);
  }
  if (consumed) return;
  inbox_.push_back(std::move(node));
  if (inbox_.size() > kInboxLimit) inbox_.pop_front();
  wake_runner();
}

Bytes Session::seal_frame(std::span<const std::uint8_t> plaintext) {
  return plain_frame(gcm_seal(send_key_.span(), send_counter_++, {}, plaintext));
}

StepResult Session::send_stanza(const Node& node, bool compress) {
  if (closed_ || write_ended_ || stage_ != Stage::Transport) return {false, "the connection cannot send", std::nullopt};
  auto bytes = encode_stanza(node, compress);
  if (!bytes)
    return {false, "the stanza does not encode: " + std::string(codec_error_name(bytes.error())), std::nullopt};
  queue(OutMessage{seal_frame(*bytes)});
  log(LogEntry::Kind::Sent, compress ? "compressed" : "", node);
  return {true, {}, std::nullopt};
}

void Session::queue(Outgoing item) {
  if (write_ended_) return;
  if (!std::holds_alternative<OutMessage>(item)) write_ended_ = true;
  outbox_.push_back(std::move(item));
  writer_signal_.cancel();
}

net::awaitable<void> Session::wait_signal(net::steady_timer& timer, Clock::time_point until) {
  timer.expires_at(until);
  (void)co_await timer.async_wait(kTuple);
}

net::awaitable<void> Session::writer() {
  auto self = shared_from_this();
  while (true) {
    if (outbox_.empty()) {
      if (closed_) co_return;
      co_await wait_signal(writer_signal_, Clock::time_point::max());
      continue;
    }
    Outgoing item = std::move(outbox_.front());
    outbox_.pop_front();
    if (auto* m = std::get_if<OutMessage>(&item)) {
      if (closed_) continue;
      if (auto ec = co_await channel_->write(m->bytes, m->binary)) {
        log(LogEntry::Kind::Step, "write failed: " + ec.message());
        closed_ = true;
        channel_->drop();
        co_return;
      }
    } else if (auto* c = std::get_if<OutClose>(&item)) {
      server_closed_ = true;
      if (!closed_) (void)co_await channel_->close(c->code, c->reason);
    } else {
      dropped_ = true;
      channel_->drop();
    }
  }
}

net::awaitable<std::optional<Node>> Session::await_stanza(const Matcher& m, Millis limit) {
  const auto until = Clock::now() + limit;
  while (true) {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
      if (m.matches(*it)) {
        Node n = std::move(*it);
        inbox_.erase(it);
        co_return n;
      }
    if (closed_ || Clock::now() >= until) co_return std::nullopt;
    co_await wait_signal(runner_signal_, until);
  }
}

net::awaitable<StepResult> Session::execute(Step& s) {
  auto fail = [](std::string why) { return StepResult{false, std::move(why), std::nullopt}; };
  auto ok = [] { return StepResult{true, {}, std::nullopt}; };
  if (auto* x = std::get_if<step::Send>(&s)) co_return send_stanza(x->node, x->compress);
  if (auto* x = std::get_if<step::SendBatch>(&s)) {
    if (closed_ || write_ended_) co_return fail("the connection cannot send");
    Bytes all;
    for (const auto& n : x->nodes) {
      auto b = encode_stanza(n);
      if (!b) co_return fail("a stanza does not encode");
      const Bytes f = seal_frame(*b);
      all.insert(all.end(), f.begin(), f.end());
      log(LogEntry::Kind::Sent, "batched", n);
    }
    const size_t chunk = x->chunk_size == 0 ? all.size() : x->chunk_size;
    for (size_t at = 0; at < all.size(); at += chunk)
      queue(OutMessage{Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                             all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + chunk)))});
    co_return ok();
  }
  if (auto* x = std::get_if<step::Expect>(&s)) {
    auto n = co_await await_stanza(x->match, x->timeout);
    if (!n) {
      co_return fail(std::string(closed_ ? "the connection ended before " : "nothing matched ") + x->match.describe() +
                     (closed_ ? "" : " within " + std::to_string(x->timeout.count()) + " ms"));
    }
    co_return StepResult{true, {}, std::move(n)};
  }
  if (auto* x = std::get_if<step::Respond>(&s)) {
    auto n = co_await await_stanza(x->match, x->timeout);
    if (!n) co_return fail("nothing to answer matched " + x->match.describe());
    auto r = send_stanza(x->reply(*n), false);
    r.node = std::move(n);
    co_return r;
  }
  if (auto* x = std::get_if<step::Wait>(&s)) {
    const auto until = Clock::now() + x->duration;
    while (!closed_ && Clock::now() < until) co_await wait_signal(runner_signal_, until);
    co_return ok();
  }
  if (auto* x = std::get_if<step::Stall>(&s)) {
    stalled_ = true;
    const auto until = x->duration ? Clock::now() + *x->duration : Clock::time_point::max();
    while (!closed_ && Clock::now() < until) co_await wait_signal(runner_signal_, until);
    stalled_ = false;
    co_return ok();
  }
  if (std::holds_alternative<step::Drop>(s)) {
    queue(OutDrop{});
    co_return ok();
  }
  if (auto* x = std::get_if<step::Close>(&s)) {
    queue(OutClose{x->code, x->reason});
    co_return ok();
  }
  if (closed_ || write_ended_) co_return fail("the connection cannot send");
  if (auto* x = std::get_if<step::Garbage>(&s)) {
    queue(OutMessage{garbage_frame(x->length)});
  } else if (auto* x = std::get_if<step::Truncated>(&s)) {
    queue(OutMessage{truncated_frame(*x)});
  } else if (auto* x = std::get_if<step::Undecodable>(&s)) {
    queue(OutMessage{seal_frame(x->plaintext)});
  } else if (auto* x = std::get_if<step::Raw>(&s)) {
    queue(OutMessage{x->bytes, x->binary});
  } else if (auto* x = std::get_if<step::Run>(&s)) {
    x->fn(*this);
  }
  co_return ok();
}

net::awaitable<void> Session::runner() {
  auto self = shared_from_this();
  while (!closed_) {
    // Scripts start after the login answer; interactive steps only wait when they need the keys.
    const bool waits = !steps_.empty() && stage_ != Stage::Transport &&
                       (steps_.front().from_script || needs_keys(steps_.front().step));
    if (steps_.empty() || waits) {
      co_await wait_signal(runner_signal_, Clock::time_point::max());
      continue;
    }
    PendingStep ps = std::move(steps_.front());
    steps_.pop_front();
    const std::string what = describe(ps.step);
    StepResult r = co_await execute(ps.step);
    if (r.ok) {
      log(LogEntry::Kind::Step, what);
    } else if (ps.from_script) {
      log(LogEntry::Kind::ScriptFailure, what + ": " + r.error);
      // The rest of the script assumed this step; interactive steps stay queued.
      std::erase_if(steps_, [](const PendingStep& p) { return p.from_script; });
    } else {
      log(LogEntry::Kind::Step, what + " failed: " + r.error);
    }
    ps.complete(std::move(r));
  }
  steps_.clear();
}

void Session::enqueue(PendingStep ps) {
  if (closed_) return;  // the step's destructor reports it
  steps_.push_back(std::move(ps));
  wake_runner();
}

void Session::shutdown() {
  if (!closed_) {
    dropped_ = true;
    channel_->drop();
  }
  wake_runner();
  writer_signal_.cancel();
}

std::uint64_t Session::connection_id() const { return conn_->id; }

ConnectionInfo Session::info() const {
  std::lock_guard lock(conn_->mu);
  return conn_->info;
}

StepResult Session::send(const Node& node) { return send_stanza(node, false); }

void Session::post(Step s) { enqueue(PendingStep(std::move(s), nullptr, false)); }

void Session::close(std::uint16_t code, std::string reason) { queue(OutClose{code, std::move(reason)}); }

void Session::drop() { queue(OutDrop{}); }

}  // namespace velmora_test::chat_server_internal
