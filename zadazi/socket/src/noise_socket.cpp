#include "zadazi/socket/noise_socket.h"

#include <fmt/format.h>
#include <zadazi/runtime/blocking.h>
#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/event.h>

#include <cstring>
#include <deque>
#include <optional>

#include "zadazi/base/try.h"
#include "zadazi/noise/framing.h"

namespace zadazi::socket {

using runtime::Task;

std::string_view message(EncryptSendErrorKind kind) noexcept {
  switch (kind) {
    case EncryptSendErrorKind::Crypto:
      return "cryptography error";
    case EncryptSendErrorKind::Framing:
      return "framing error";
    case EncryptSendErrorKind::Transport:
      return "transport error";
    case EncryptSendErrorKind::Join:
      return "task join error";
    case EncryptSendErrorKind::ChannelClosed:
      return "sender channel closed";
    case EncryptSendErrorKind::Poisoned:
      return "sender poisoned by an earlier transport failure";
  }
  return "cryptography error";
}

namespace {

std::string_view kind_name(EncryptSendErrorKind kind) noexcept {
  static constexpr std::string_view kNames[] = {"Crypto", "Framing", "Transport", "Join", "ChannelClosed", "Poisoned"};
  return kNames[static_cast<int>(kind)];
}

}  // namespace

std::string EncryptSendError::message() const {
  std::string out(socket::message(kind));
  out += ": ";
  base::append_redacted_error_text(out, cause.view());
  return out;
}

std::string EncryptSendError::debug_string() const {
  return fmt::format("EncryptSendError {{ kind: {}, source: {} }}", kind_name(kind), base::redacted_error_text(cause));
}

SocketError SocketError::io(base::IoError error) {
  SocketError e(Kind::Io);
  e.payload_ = std::move(error);
  return e;
}
SocketError SocketError::cipher(NoiseError error) {
  SocketError e(Kind::Cipher);
  e.payload_ = std::move(error);
  return e;
}
SocketError SocketError::marshal(binary::BinaryError error) {
  SocketError e(Kind::Marshal);
  e.payload_ = std::move(error);
  return e;
}

std::string SocketError::message() const {
  std::string out;
  switch (kind_) {
    case Kind::SocketClosed:
      return "socket is closed";
    case Kind::Io:
      out = "I/O error: ";
      base::append_redacted_io_text(out, std::get<base::IoError>(payload_));
      return out;
    case Kind::Cipher:
      return "noise cipher operation failed: " + std::get<NoiseError>(payload_).message();
    case Kind::Marshal:
      out = "binary protocol marshalling failed: ";
      binary::append_redacted_binary_error_text(out, std::get<binary::BinaryError>(payload_));
      return out;
  }
  return "socket is closed";
}

std::string SocketError::debug_string() const {
  switch (kind_) {
    case Kind::SocketClosed:
      return "SocketClosed";
    case Kind::Io:
      return "Io(" + std::get<base::IoError>(payload_).debug_string() + ")";
    case Kind::Cipher:
      return "Cipher(" + std::get<NoiseError>(payload_).debug_string() + ")";
    case Kind::Marshal:
      return "Marshal(" + std::get<binary::BinaryError>(payload_).debug_string() + ")";
  }
  return "SocketClosed";
}

base::ErrorRef SocketError::source() const noexcept {
  switch (kind_) {
    case Kind::SocketClosed:
      return {};
    case Kind::Io:
      return base::ErrorRef::of(std::get<base::IoError>(payload_));
    case Kind::Cipher:
      return base::ErrorRef::of(std::get<NoiseError>(payload_));
    case Kind::Marshal:
      return base::ErrorRef::of(std::get<binary::BinaryError>(payload_));
  }
  return {};
}

namespace {

SharedSendFailure failure(EncryptSendErrorKind kind, base::DynError cause) {
  return SharedSendFailure{std::make_shared<const EncryptSendError>(EncryptSendError{kind, std::move(cause)})};
}
SharedSendFailure failure(EncryptSendErrorKind kind, std::string text) {
  return failure(kind, base::make_error(std::move(text)));
}
SharedSendFailure channel_closed() {
  return failure(EncryptSendErrorKind::ChannelClosed, base::make_error("sender task channel closed unexpectedly"));
}
SharedSendFailure poisoned() {
  return failure(EncryptSendErrorKind::Poisoned,
                 base::make_error("noise sender disabled after a transport failure; reconnect to rekey"));
}
SharedSendFailure framing(size_t got) {
  return failure(EncryptSendErrorKind::Framing, noise::FramingError{noise::kFrameSizeLimit, got}.message());
}
SharedSendFailure crypto(const NoiseError& e) { return failure(EncryptSendErrorKind::Crypto, base::DynError(e)); }

// A request's queue number is its place in the channel, which the sender task counts as it takes them.
struct Request {
  base::Bytes frame;
  std::shared_ptr<SendObserver> observer;
};

struct Pending {
  uint64_t seq = 0;
  size_t wire = 0;
  std::shared_ptr<SendObserver> observer;
};

struct WriteState {
  explicit WriteState(GcmCipher c) : cipher(std::move(c)) {}
  GcmCipher cipher;
  uint32_t counter = 0;
  bool poisoned = false;
};

constexpr size_t kOutputCapacity = 4096;
constexpr size_t kShrinkAfterBatches = 32;

void put_u24(uint8_t* out, size_t n) {
  out[0] = static_cast<uint8_t>(n >> 16);
  out[1] = static_cast<uint8_t>(n >> 8);
  out[2] = static_cast<uint8_t>(n);
}

void mark_pending(SocketActivity& a, uint64_t now) {
  const uint64_t mark = now == UINT64_MAX ? UINT64_MAX : now + 1;
  uint64_t p = a.outbound_pending_since.load();
  for (;;) {
    const uint64_t r = a.last_received_at.load();
    // Set when unset, or when inbound traffic has answered the previous write; a newer mark stays.
    if (p != 0 && !(r != 0 && r >= p)) return;
    if (a.outbound_pending_since.compare_exchange_weak(p, mark)) return;
  }
}

}  // namespace

// The verdicts of one socket's frames, by queue number. The sender task settles frames strictly in queue
// order, so one watermark tells every success without a completion object per frame; the rare failures are
// kept beside it as ranges until their frames' completions have taken or dropped them.
class SendLedger {
 public:
  // Sender task: the frame has succeeded (and so has every earlier one).
  void settle(uint64_t seq) noexcept { settled_.store(seq + 1); }
  // Sender task: frames first..end-1 failed with one shared failure.
  void fail(uint64_t first, uint64_t end, SharedSendFailure f) {
    {
      std::lock_guard lock(mu_);
      // Every frame after poisoning fails alike: one growing range instead of one per frame.
      if (!failed_.empty() && end - first == 1 && failed_.back().end == first &&
          failed_.back().failure.kind() == f.kind() && failed_.back().failure.message() == f.message()) {
        failed_.back().end = end;
      } else {
        failed_.push_back(Failed{first, end, std::move(f)});
      }
      has_failures_.store(true);
    }
    settled_.store(end);
  }
  // Sender task, after settling a batch.
  void wake() {
    if (waiting_.load() != 0) event_.notify_all();
  }
  // The sender task is gone: frames not settled by now never will be.
  void close() {
    closed_.store(true);
    event_.notify_all();
  }

  // The frame's verdict if it has one (taken: a second take reads success), else nothing.
  std::optional<SendResult> take(uint64_t seq) {
    if (settled_.load() <= seq) {
      if (!closed_.load()) return std::nullopt;
      // Settled before the close, or never.
      if (settled_.load() <= seq) return std::unexpected(channel_closed());
    }
    if (!has_failures_.load()) return SendResult{};
    std::lock_guard lock(mu_);
    for (auto it = failed_.end(); it != failed_.begin();) {
      --it;
      if (it->end <= seq) break;
      if (it->first > seq) continue;
      SharedSendFailure f = it->failure;
      if (it->end - it->first == 1) failed_.erase(it);
      has_failures_.store(!failed_.empty());
      return std::unexpected(std::move(f));
    }
    return SendResult{};
  }
  // A completion dropped unread: its failure record, if any, goes.
  void forget(uint64_t seq) {
    if (settled_.load() > seq && has_failures_.load()) (void)take(seq);
  }
  Task<SendResult> wait(uint64_t seq) {
    // Announced before the look, so that a settle after the look sees the waiter and wakes it.
    waiting_.fetch_add(1);
    struct Leave {
      std::atomic<uint32_t>& n;
      ~Leave() { n.fetch_sub(1); }
    } leave{waiting_};
    for (;;) {
      auto listener = event_.listen();
      if (auto v = take(seq)) co_return std::move(*v);
      co_await listener.wait();
    }
  }

 private:
  struct Failed {
    uint64_t first;
    uint64_t end;
    SharedSendFailure failure;
  };
  std::atomic<uint64_t> settled_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> has_failures_{false};
  std::atomic<uint32_t> waiting_{0};
  runtime::Event event_;
  std::mutex mu_;
  std::vector<Failed> failed_;  // ascending, disjoint
};

namespace {

class Sender {
 public:
  Sender(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<SocketTransport> tr, GcmCipher write,
         SocketOptions options, std::shared_ptr<SendLedger> ledger)
      : rt_(std::move(rt)),
        tr_(std::move(tr)),
        ws_(std::move(write)),
        options_(std::move(options)),
        ledger_(std::move(ledger)),
        out_(kOutputCapacity) {}
  ~Sender() { ledger_->close(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  Task<void> run(runtime::Receiver<Request> rx) {
    bool busy = false;
    for (;;) {
      // After a batch that found the queue full, its submitters were waiting for room: they usually
      // queue more as soon as they run, so they get one turn before this task parks on an empty queue.
      if (busy && !refill(rx, kBatchFrames)) co_await yield();
      if (!refill(rx, kBatchFrames)) {
        auto req = co_await rx.receive();
        if (!req) break;
        inbox_.push_back(std::move(*req));
      }
      const uint64_t first = taken_;
      // The failed request's queue number and failure, which end the batch.
      std::optional<std::pair<uint64_t, SharedSendFailure>> failed;
      do {
        Request& req = inbox_[next_];
        // A request that does not fit is held over: it starts the next batch.
        if (!pending_.empty() && req.frame.size() + batch_bytes_ + 19 > kBatchBytes) break;
        ++next_;
        auto r = add_inline(req);
        if (!r) r = co_await add_offloaded(req);
        if (!*r) failed.emplace(taken_, r->error());
        ++taken_;
      } while (!failed && pending_.size() < kBatchFrames && batch_bytes_ < kBatchBytes &&
               refill(rx, kBatchFrames - pending_.size()));
      const bool idle = next_ == inbox_.size() && rx.size() == 0;
      busy = taken_ - first >= kRequestQueue;
      co_await write_batch(idle);
      if (failed) {
        ledger_->fail(failed->first, failed->first + 1, std::move(failed->second));
        ledger_->wake();
      }
    }
  }

 private:
  // True when a request is waiting in the inbox; an empty inbox first takes up to `most` requests off
  // the channel at once, without waiting.
  bool refill(runtime::Receiver<Request>& rx, size_t most) {
    if (next_ < inbox_.size()) return true;
    inbox_.clear();
    next_ = 0;
    return rx.try_receive_many(inbox_, most) > 0;
  }

  // Encrypting one request into the batch succeeds or says why the request cannot go. Small frames are
  // sealed where they lie in the output buffer, on the task; for larger ones this gives none and
  // add_offloaded takes over.
  std::optional<SendResult> add_inline(Request& req) {
    const size_t len = req.frame.size();
    if (len > kInlineEncryptLimit) return std::nullopt;
    if (auto refused = refusal()) return std::unexpected(std::move(*refused));
    if (len + noise::kGcmTagSize >= noise::kFrameSizeLimit) return std::unexpected(framing(len + 16));
    const size_t wire = 3 + len + noise::kGcmTagSize;
    if (out_.capacity() - out_.size() < wire) out_.reserve(std::max(wire, kOutputCapacity));
    const auto room = out_.spare();
    put_u24(room.data(), len + noise::kGcmTagSize);
    auto sealed = ws_.cipher.seal_to(ws_.counter, {}, req.frame.span(), room.subspan(3, len),
                                     room.subspan(3 + len).first<noise::kGcmTagSize>());
    if (!sealed) return std::unexpected(crypto(NoiseError::encrypt(sealed.error())));
    out_.commit(wire);
    accept(req, wire);
    return SendResult{};
  }

  // Large frames are sealed on the blocking pool into a block of their own; nothing else moves until the
  // result is back. The block is the frame on the wire (length included), so a batch that starts with it
  // goes out without another copy.
  Task<SendResult> add_offloaded(Request& req) {
    const size_t len = req.frame.size();
    if (auto refused = refusal()) co_return std::unexpected(std::move(*refused));
    const GcmCipher* cipher = &ws_.cipher;
    const uint32_t counter = ws_.counter;
    base::Bytes plain = req.frame;
    auto job = [cipher, counter, plain]() -> std::expected<base::BytesMut, NoiseError> {
      base::BytesMut block(3 + plain.size() + noise::kGcmTagSize);
      const auto room = block.spare().first(3 + plain.size() + noise::kGcmTagSize);
      TRY_WITH(cipher->seal_to(counter, {}, plain.span(), room.subspan(3, plain.size()),
                               room.subspan(3 + plain.size()).first<noise::kGcmTagSize>()),
               NoiseError::encrypt);
      block.commit(room.size());
      return block;
    };
    // The task holds the runtime weakly: a task owning its own runtime would keep both alive forever.
    auto rt = rt_.lock();
    if (!rt) co_return std::unexpected(failure(EncryptSendErrorKind::Join, "runtime is gone"));
    auto done = co_await runtime::run_blocking(*rt, std::move(job));
    if (!done) co_return std::unexpected(failure(EncryptSendErrorKind::Join, std::string(runtime::message(done.error()))));
    if (!*done) co_return std::unexpected(crypto(done->error()));
    if (auto refused = refusal()) co_return std::unexpected(std::move(*refused));
    base::BytesMut& block = **done;
    const size_t sealed = block.size() - 3;
    if (sealed >= noise::kFrameSizeLimit) co_return std::unexpected(framing(sealed));
    put_u24(block.data(), sealed);
    if (out_.empty()) {
      out_ = std::move(block);
    } else {
      out_.append(block.span());
    }
    accept(req, 3 + len + noise::kGcmTagSize);
    co_return SendResult{};
  }

  std::optional<SharedSendFailure> refusal() const {
    if (ws_.poisoned) return poisoned();
    if (ws_.counter == 0xFFFFFFFFu) return crypto(NoiseError::counter_exhausted());
    return std::nullopt;
  }

  void accept(Request& req, size_t wire) {
    ++ws_.counter;
    batch_bytes_ += wire;
    pending_.push_back(Pending{taken_, wire, std::move(req.observer)});
    if (options_.frame_observer && options_.frame_observer->is_enabled()) deferred_.push_back(req.frame);
  }

  // After a batch has been taken out of the output buffer: a buffer that grew is brought back to 4 KiB
  // once the socket is idle, or after 32 further small batches.
  void apply_buffer_policy(size_t written, bool idle) {
    if (written > kOutputCapacity) {
      if (idle) return shrink();
      grown_ = true;
      small_batches_ = 0;
      return;
    }
    if (out_.capacity() > kOutputCapacity) grown_ = true;
    if (grown_ && idle) return shrink();
    if (grown_ && written > 0 && ++small_batches_ >= kShrinkAfterBatches) shrink();
  }
  void shrink() {
    out_ = base::BytesMut(kOutputCapacity);
    grown_ = false;
    small_batches_ = 0;
  }

  // Nothing else runs on this task while the batch is out, so the pending and deferred lists are used in
  // place and keep their capacity for the next batch.
  Task<void> write_batch(bool idle) {
    if (pending_.empty()) co_return;
    base::Bytes batch = out_.split();
    apply_buffer_policy(batch.size(), idle);
    // A builder with no room left holds nothing worth keeping; letting it go leaves the batch the only
    // handle on its storage, which the receiving side can then adopt.
    if (out_.capacity() == 0) out_.release();
    batch_bytes_ = 0;
    if (options_.activity) mark_pending(*options_.activity, now());
    for (auto& p : pending_)
      if (p.observer) p.observer->on_write_started();
    auto sent = co_await tr_->send(std::move(batch));
    if (sent) {
      if (options_.activity) {
        for (auto& p : pending_) {
          options_.activity->bytes_sent.fetch_add(p.wire);
          options_.activity->frames_sent.fetch_add(1);
          mark_pending(*options_.activity, now());
        }
      }
      for (auto& p : pending_) {
        if (p.observer) p.observer->on_written();
        p.observer.reset();
        ledger_->settle(p.seq);
      }
      ledger_->wake();
      if (options_.frame_observer && options_.frame_observer->is_enabled())
        for (auto& f : deferred_) options_.frame_observer->on_frame_sent(f);
    } else {
      ws_.poisoned = true;
      co_await tr_->disconnect();
      ledger_->fail(pending_.front().seq, pending_.back().seq + 1,
                    failure(EncryptSendErrorKind::Transport, std::move(sent.error())));
      ledger_->wake();
    }
    pending_.clear();
    deferred_.clear();
  }

  Task<void> yield() {
    auto rt = rt_.lock();
    if (!rt) co_return;
    Task<void> turn = rt->yield_now();
    rt.reset();  // not held while suspended (see add_offloaded)
    co_await std::move(turn);
  }

  uint64_t now() const {
    auto rt = rt_.lock();
    return rt ? static_cast<uint64_t>(rt->now().count()) : 0;
  }

  std::weak_ptr<runtime::Runtime> rt_;
  std::shared_ptr<SocketTransport> tr_;
  WriteState ws_;
  SocketOptions options_;
  std::shared_ptr<SendLedger> ledger_;
  // Requests taken off the channel, in order; next_ is the first not yet encrypted, taken_ its number.
  std::vector<Request> inbox_;
  size_t next_ = 0;
  uint64_t taken_ = 0;
  base::BytesMut out_;
  bool grown_ = false;
  size_t small_batches_ = 0;
  size_t batch_bytes_ = 0;
  std::vector<Pending> pending_;
  std::vector<base::Bytes> deferred_;
};

Task<void> sender_task(std::shared_ptr<Sender> sender, runtime::Receiver<Request> rx) {
  co_await sender->run(std::move(rx));
}

}  // namespace

struct NoiseSocket::Impl {
  Impl(runtime::Sender<Request> tx, std::shared_ptr<SendLedger> l, GcmCipher read)
      : requests(std::move(tx)), ledger(std::move(l)), read_cipher(std::move(read)) {}
  runtime::Sender<Request> requests;
  std::shared_ptr<SendLedger> ledger;
  std::mutex read_mu;
  GcmCipher read_cipher;
  uint32_t read_counter = 0;

  // Under read_mu: the plaintext length of a payload that may be opened now.
  std::expected<size_t, NoiseError> body_of(size_t payload) const {
    if (read_counter == 0xFFFFFFFFu) return std::unexpected(NoiseError::counter_exhausted());
    if (payload < noise::kGcmTagSize) return std::unexpected(NoiseError::decrypt(crypto::CryptoError::BadInput));
    return payload - noise::kGcmTagSize;
  }
  // Under read_mu: opens with the next counter (`out` may be the sealed bytes themselves), which moves
  // on only when the frame opened.
  std::expected<void, NoiseError> open_next(std::span<const uint8_t> sealed, std::span<uint8_t> out) {
    TRY_WITH(read_cipher.open_to(read_counter, {}, sealed, out), NoiseError::decrypt);
    ++read_counter;
    return {};
  }
};

NoiseSocket::NoiseSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NoiseSocket::~NoiseSocket() = default;

std::shared_ptr<NoiseSocket> NoiseSocket::create(std::shared_ptr<runtime::Runtime> rt,
                                                 std::shared_ptr<SocketTransport> transport, GcmCipher write,
                                                 GcmCipher read, SocketOptions options) {
  auto [tx, rx] = runtime::make_channel<Request>(kRequestQueue);
  auto ledger = std::make_shared<SendLedger>();
  auto sender = std::make_shared<Sender>(rt, std::move(transport), std::move(write), std::move(options), ledger);
  rt->spawn_detached(sender_task(std::move(sender), std::move(rx)));
  return std::shared_ptr<NoiseSocket>(
      new NoiseSocket(std::make_unique<Impl>(std::move(tx), std::move(ledger), std::move(read))));
}

void Completion::give_up() noexcept {
  ledger_->forget(seq_);
  ledger_.reset();
}

Task<std::expected<Completion, SharedSendFailure>> NoiseSocket::send_frame(base::Bytes frame,
                                                                     std::shared_ptr<SendObserver> observer) {
  Request req{std::move(frame), std::move(observer)};
  // Room in the queue needs no suspension; try_send never overtakes senders already waiting.
  auto queued = impl_->requests.try_send_numbered(std::move(req));
  if (!queued && queued.error() == runtime::RuntimeError::ChannelFull)
    queued = co_await impl_->requests.send_numbered(std::move(req));
  if (!queued) co_return std::unexpected(channel_closed());
  co_return Completion(impl_->ledger, *queued);
}

std::optional<std::expected<Completion, SharedSendFailure>> NoiseSocket::try_send_frame(
    base::Bytes&& frame, std::shared_ptr<SendObserver>&& observer) {
  Request req{std::move(frame), std::move(observer)};
  auto queued = impl_->requests.try_send_numbered(std::move(req));
  if (queued) return Completion(impl_->ledger, *queued);
  if (queued.error() != runtime::RuntimeError::ChannelFull) return std::unexpected(channel_closed());
  // Refused: the request was not moved from, so both go back as they came.
  frame = std::move(req.frame);
  observer = std::move(req.observer);
  return std::nullopt;
}

std::optional<SendResult> NoiseSocket::try_send_result(Completion& completion) {
  SendLedger* ledger = completion.ledger_.get();
  if (!ledger) return std::unexpected(channel_closed());
  auto verdict = ledger->take(completion.seq_);
  if (verdict) completion.ledger_.reset();
  return verdict;
}

Task<SendResult> NoiseSocket::await_send_result(Completion completion) {
  SendLedger* ledger = completion.ledger_.get();
  if (!ledger) co_return std::unexpected(channel_closed());
  auto verdict = ledger->take(completion.seq_);
  // Only a verdict still to come needs the wait (a coroutine of its own); cancelled, the completion
  // drops its claim as any dropped completion does.
  if (!verdict) verdict = co_await ledger->wait(completion.seq_);
  completion.ledger_.reset();
  co_return std::move(*verdict);
}

std::expected<base::Bytes, NoiseError> NoiseSocket::decrypt_frame(base::Bytes payload) {
  // Only handle on the received bytes: open them where they lie. Otherwise into a block of their own.
  if (auto own = std::move(payload).try_into_mut()) return decrypt_frame(std::move(*own));
  std::lock_guard lock(impl_->read_mu);
  TRY_ASSIGN(body, impl_->body_of(payload.size()));
  base::BytesMut plain(body);
  TRY(impl_->open_next(payload.span(), plain.spare().first(body)));
  plain.commit(body);
  return plain.freeze();
}

std::expected<base::Bytes, NoiseError> NoiseSocket::decrypt_frame(base::BytesMut payload) {
  std::lock_guard lock(impl_->read_mu);
  TRY_ASSIGN(body, impl_->body_of(payload.size()));
  TRY(impl_->open_next(payload.span(), std::span<uint8_t>(payload.data(), body)));
  payload.truncate(body);
  return payload.freeze();
}

}  // namespace zadazi::socket
