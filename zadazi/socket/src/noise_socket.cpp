#include "zadazi/socket/noise_socket.h"

#include <fmt/format.h>
#include <zadazi/runtime/blocking.h>
#include <zadazi/runtime/channel.h>

#include <deque>
#include <optional>

#include "zadazi/noise/framing.h"

namespace zadazi::socket {

using runtime::Task;

std::string SendFailure::message() const {
  switch (kind) {
    case SendErrorKind::Crypto:
      return "cryptography error";
    case SendErrorKind::Framing:
      return "framing error";
    case SendErrorKind::Transport:
      return "transport error";
    case SendErrorKind::Join:
      return "task join error";
    case SendErrorKind::ChannelClosed:
      return "sender channel closed";
    case SendErrorKind::Poisoned:
      return "sender poisoned by an earlier transport failure";
  }
  return "send error";
}

namespace {

SendFailure failure(SendErrorKind kind, std::string text) {
  return SendFailure{kind, std::make_shared<const std::string>(std::move(text))};
}
SendFailure channel_closed() {
  return failure(SendErrorKind::ChannelClosed, "sender task channel closed unexpectedly");
}
SendFailure poisoned() {
  return failure(SendErrorKind::Poisoned, "noise sender disabled after a transport failure; reconnect to rekey");
}
SendFailure framing(size_t got) {
  return failure(SendErrorKind::Framing, noise::FramingError{noise::kFrameSizeLimit, got}.message());
}
SendFailure crypto(const NoiseError& e) { return failure(SendErrorKind::Crypto, e.message()); }

struct Request {
  SharedBytes frame;
  runtime::OneshotSender<SendResult> done;
  std::shared_ptr<SendObserver> observer;
};

struct Pending {
  runtime::OneshotSender<SendResult> done;
  size_t wire = 0;
  std::shared_ptr<SendObserver> observer;
};

struct WriteState {
  explicit WriteState(GcmCipher c) : cipher(std::move(c)) {}
  GcmCipher cipher;
  uint32_t counter = 0;
  bool poisoned = false;
};

void put_u24(std::vector<uint8_t>& out, size_t n) {
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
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

class Sender {
 public:
  Sender(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<SocketTransport> tr, GcmCipher write,
         SocketOptions options)
      : rt_(std::move(rt)), tr_(std::move(tr)), ws_(std::move(write)), options_(std::move(options)) {
    out_.reserve(4096);
  }

  Task<void> run(runtime::Receiver<Request> rx) {
    std::optional<Request> held;
    for (;;) {
      std::optional<Request> req;
      if (held) {
        req = std::move(held);
        held.reset();
      } else {
        req = co_await rx.receive();
      }
      if (!req) break;
      std::optional<std::pair<Request, SendFailure>> failed;
      if (auto r = co_await add(*req); !r) failed.emplace(std::move(*req), r.error());
      while (!failed && pending_.size() < kBatchFrames && batch_bytes_ < kBatchBytes) {
        auto next = rx.try_receive();
        if (!next) break;
        if (next->frame.size() + batch_bytes_ + 19 > kBatchBytes) {
          held = std::move(next);
          break;
        }
        if (auto r = co_await add(*next); !r) failed.emplace(std::move(*next), r.error());
      }
      co_await write_batch();
      if (failed) (void)failed->first.done.send(std::unexpected(failed->second));
    }
  }

 private:
  // Encrypts one request into the batch, or returns why it cannot go.
  Task<SendResult> add(Request& req) {
    const size_t len = req.frame.size();
    if (ws_.poisoned) co_return std::unexpected(poisoned());
    if (ws_.counter == 0xFFFFFFFFu) co_return std::unexpected(crypto(NoiseError::counter_exhausted()));
    if (len <= kInlineEncryptLimit) {
      if (len + noise::kGcmTagSize >= noise::kFrameSizeLimit) co_return std::unexpected(framing(len + 16));
      const size_t start = out_.size();
      put_u24(out_, len + noise::kGcmTagSize);
      out_.insert(out_.end(), req.frame.data(), req.frame.data() + len);
      out_.resize(out_.size() + noise::kGcmTagSize);
      auto sealed = ws_.cipher.seal_in_place(
          ws_.counter, {}, std::span<uint8_t>(out_.data() + start + 3, len),
          std::span<uint8_t, noise::kGcmTagSize>(out_.data() + start + 3 + len, noise::kGcmTagSize));
      if (!sealed) {
        out_.resize(start);
        co_return std::unexpected(crypto(NoiseError::encrypt(sealed.error())));
      }
    } else {
      // Large frames are sealed on the blocking pool; nothing else moves until the result is back.
      const GcmCipher* cipher = &ws_.cipher;
      const uint32_t counter = ws_.counter;
      SharedBytes plain = req.frame;
      auto job = [cipher, counter, plain]() -> std::expected<std::vector<uint8_t>, NoiseError> {
        std::vector<uint8_t> sealed;
        sealed.reserve(plain.size() + noise::kGcmTagSize);
        auto r = cipher->seal_append(counter, {}, plain.span(), sealed);
        if (!r || sealed.size() != plain.size() + noise::kGcmTagSize)
          return std::unexpected(NoiseError::encrypt(r ? noise::CryptoErrorKind::Internal : r.error()));
        return sealed;
      };
      // The task holds the runtime weakly: a task owning its own runtime would keep both alive forever.
      auto rt = rt_.lock();
      if (!rt) co_return std::unexpected(failure(SendErrorKind::Join, "runtime is gone"));
      auto done = co_await runtime::run_blocking(*rt, std::move(job));
      if (!done) co_return std::unexpected(failure(SendErrorKind::Join, std::string(runtime::message(done.error()))));
      if (!*done) co_return std::unexpected(crypto(done->error()));
      if (ws_.poisoned) co_return std::unexpected(poisoned());
      if (ws_.counter == 0xFFFFFFFFu) co_return std::unexpected(crypto(NoiseError::counter_exhausted()));
      const auto& sealed = **done;
      if (sealed.size() >= noise::kFrameSizeLimit) co_return std::unexpected(framing(sealed.size()));
      put_u24(out_, sealed.size());
      out_.insert(out_.end(), sealed.begin(), sealed.end());
    }
    ++ws_.counter;
    const size_t wire = 3 + len + noise::kGcmTagSize;
    batch_bytes_ += wire;
    pending_.push_back(Pending{std::move(req.done), wire, std::move(req.observer)});
    if (options_.frame_observer && options_.frame_observer->is_enabled()) deferred_.push_back(req.frame);
    co_return SendResult{};
  }

  Task<void> write_batch() {
    if (pending_.empty()) co_return;
    // The batch leaves in a buffer of its own size; the output buffer keeps its capacity for the next
    // batch and returns to 4 KiB after 32 small batches in a row.
    SharedBytes batch = SharedBytes::copy_of(out_);
    const size_t written = out_.size();
    out_.clear();
    if (written > 4096) {
      grown_ = true;
      small_batches_ = 0;
    } else if (grown_ && ++small_batches_ >= 32) {
      out_ = std::vector<uint8_t>();
      out_.reserve(4096);
      grown_ = false;
      small_batches_ = 0;
    }
    auto pending = std::move(pending_);
    pending_.clear();
    auto deferred = std::move(deferred_);
    deferred_.clear();
    batch_bytes_ = 0;
    if (options_.activity) mark_pending(*options_.activity, now());
    for (auto& p : pending)
      if (p.observer) p.observer->on_write_started();
    auto sent = co_await tr_->send(std::move(batch));
    if (sent) {
      if (options_.activity) {
        for (auto& p : pending) {
          options_.activity->bytes_sent.fetch_add(p.wire);
          options_.activity->frames_sent.fetch_add(1);
          mark_pending(*options_.activity, now());
        }
      }
      for (auto& p : pending) {
        if (p.observer) p.observer->on_written();
        p.observer.reset();
        (void)p.done.send(SendResult{});
      }
      if (options_.frame_observer && options_.frame_observer->is_enabled())
        for (auto& f : deferred) options_.frame_observer->on_frame_sent(f);
      co_return;
    }
    ws_.poisoned = true;
    co_await tr_->disconnect();
    auto shared = std::make_shared<const std::string>(sent.error());
    for (auto& p : pending) (void)p.done.send(std::unexpected(SendFailure{SendErrorKind::Transport, shared}));
  }

  uint64_t now() const {
    auto rt = rt_.lock();
    return rt ? static_cast<uint64_t>(rt->now().count()) : 0;
  }

  std::weak_ptr<runtime::Runtime> rt_;
  std::shared_ptr<SocketTransport> tr_;
  WriteState ws_;
  SocketOptions options_;
  std::vector<uint8_t> out_;
  bool grown_ = false;
  int small_batches_ = 0;
  size_t batch_bytes_ = 0;
  std::vector<Pending> pending_;
  std::vector<SharedBytes> deferred_;
};

Task<void> sender_task(std::shared_ptr<Sender> sender, runtime::Receiver<Request> rx) {
  co_await sender->run(std::move(rx));
}

}  // namespace

struct NoiseSocket::Impl {
  Impl(runtime::Sender<Request> tx, GcmCipher read) : requests(std::move(tx)), read_cipher(std::move(read)) {}
  runtime::Sender<Request> requests;
  std::mutex read_mu;
  GcmCipher read_cipher;
  uint32_t read_counter = 0;
};

NoiseSocket::NoiseSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NoiseSocket::~NoiseSocket() = default;

std::shared_ptr<NoiseSocket> NoiseSocket::create(std::shared_ptr<runtime::Runtime> rt,
                                                 std::shared_ptr<SocketTransport> transport, GcmCipher write,
                                                 GcmCipher read, SocketOptions options) {
  auto [tx, rx] = runtime::make_channel<Request>(kRequestQueue);
  auto sender = std::make_shared<Sender>(rt, std::move(transport), std::move(write), std::move(options));
  rt->spawn_detached(sender_task(std::move(sender), std::move(rx)));
  return std::shared_ptr<NoiseSocket>(new NoiseSocket(std::make_unique<Impl>(std::move(tx), std::move(read))));
}

Task<std::expected<Completion, SendFailure>> NoiseSocket::send_frame(SharedBytes frame,
                                                                     std::shared_ptr<SendObserver> observer) {
  auto [done, completion] = runtime::make_oneshot<SendResult>();
  Request req{std::move(frame), std::move(done), std::move(observer)};
  auto queued = co_await impl_->requests.send(std::move(req));
  if (!queued) co_return std::unexpected(channel_closed());
  co_return std::move(completion);
}

Task<SendResult> NoiseSocket::await_send_result(Completion completion) {
  auto verdict = co_await completion.receive();
  if (!verdict) co_return std::unexpected(channel_closed());
  co_return std::move(*verdict);
}

std::expected<std::vector<uint8_t>, NoiseError> NoiseSocket::decrypt_frame(const SharedBytes& payload) {
  std::lock_guard lock(impl_->read_mu);
  if (impl_->read_counter == 0xFFFFFFFFu) return std::unexpected(NoiseError::counter_exhausted());
  auto plain = impl_->read_cipher.open(impl_->read_counter, {}, payload.span());
  if (!plain) return std::unexpected(NoiseError::decrypt(plain.error()));
  ++impl_->read_counter;
  return std::move(*plain);
}

}  // namespace zadazi::socket
