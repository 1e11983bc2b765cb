#include "zadazi/socket/noise_socket.h"

#include <zadazi/runtime/blocking.h>
#include <zadazi/runtime/event.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "internal/frame_lock.h"
#include "zadazi/base/try.h"
#include "zadazi/noise/framing.h"

namespace zadazi::socket {

using runtime::Task;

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
    // Asked once per frame: the common answer, a success, stays inline.
    if (settled_.load() > seq && !has_failures_.load()) return SendResult{};
    return take_slow(seq);
  }
  std::optional<SendResult> take_slow(uint64_t seq) {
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

// A frame sealed into the output buffer and waiting for its write; or, with wire 0 and its failure, a
// frame that could not be sealed, which ends the batch before it.
struct Pending {
  uint64_t seq = 0;
  size_t wire = 0;
  std::shared_ptr<SendObserver> observer;
  std::optional<base::Bytes> copy;  // the plaintext for the frame observer, when it was enabled
  std::optional<SharedSendFailure> failure;
};

// The frame's queue number, or why it was not queued.
using Queued = std::expected<uint64_t, SharedSendFailure>;

// The write side of a socket. A send that finds room seals its frame straight into the output buffer
// under the lock, so frames are sealed in submission order by whoever submits them; the sender task only
// cuts batches off the front of that buffer and writes them. The queue's 8 places are for frames not yet
// taken into a batch: when the task takes them, the senders waiting for room get one turn, and what they
// seal then joins the batch being built (up to 16 frames or 64 KiB) before it is written. Sends that must
// wait take a ticket and go in ticket order, and no send passes a waiting one. Frames over 16 KiB are
// sealed on the blocking pool by their own sender, who keeps its turn (and so every later frame waits)
// until the block is back.
class WriteSide {
 public:
  WriteSide(const std::shared_ptr<runtime::Runtime>& rt, GcmCipher write, SocketOptions options,
            std::shared_ptr<SendLedger> ledger)
      : rt_(rt),
        options_(std::move(options)),
        ledger_(std::move(ledger)),
        cipher_(std::move(write)),
        out_(kOutputCapacity) {}
  WriteSide(const WriteSide&) = delete;
  WriteSide& operator=(const WriteSide&) = delete;

  const std::shared_ptr<SendLedger>& ledger() const noexcept { return ledger_; }

  // Queues a frame that can go without waiting (sealed, or refused with its own verdict); none when it
  // must wait: the queue is full, senders are waiting, or the frame is over 16 KiB. The frame and the
  // observer are left with the caller unless it was queued. With `line_up`, a send that must wait takes
  // its ticket in the same look.
  std::optional<Queued> try_queue(const base::Bytes& frame, std::shared_ptr<SendObserver>& observer,
                                  uint64_t* line_up = nullptr) {
    const bool copy = wants_copy();
    uint64_t seq = 0;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (task_gone_) return std::unexpected(channel_closed());
      if (frame.size() > kInlineEncryptLimit || !waiters_.empty() || !has_room()) {
        if (line_up) {
          *line_up = next_ticket_++;
          waiters_.push_back(*line_up);
        }
        return std::nullopt;
      }
      seq = seal_locked(frame, observer, copy);
      wake = std::exchange(task_parked_, false);
    }
    if (wake) task_wake_.notify_one();
    return seq;
  }

  // send_frame: queues at once when it can, else waits for its turn and room.
  static Task<std::expected<Completion, SharedSendFailure>> send(std::shared_ptr<WriteSide> self, base::Bytes frame,
                                                                 std::shared_ptr<SendObserver> observer);
  static Task<void> run(std::shared_ptr<WriteSide> self, std::shared_ptr<SocketTransport> transport);

  // Every handle on the socket is gone: the task writes what is queued and ends.
  void close() {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake = std::exchange(task_parked_, false);
    }
    if (wake) task_wake_.notify_one();
  }

 private:
  // A waiting send's place in line; leaving it (queued, refused or cancelled) lets the next one look.
  class Ticket {
   public:
    Ticket(WriteSide& w, uint64_t n) : w_(w), n_(n) {}
    ~Ticket() {
      if (!left_) w_.leave(n_, listening_);
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    uint64_t number() const noexcept { return n_; }
    // Under mu_, first in line: leaves at once, so that the sends behind it need not wait for the
    // ticket to go. True if another send waits.
    bool leave_locked() {
      w_.waiters_.pop_front();
      left_ = true;
      return !w_.waiters_.empty() && w_.listening_ > 0;
    }
    // Under mu_: whether this send is parked on the room event (notifications are spared when nobody is).
    void set_listening(bool on) {
      if (on == listening_) return;
      listening_ = on;
      on ? ++w_.listening_ : --w_.listening_;
    }

   private:
    WriteSide& w_;
    uint64_t n_;
    bool left_ = false;
    bool listening_ = false;
  };

  // Ends an offloaded seal once the job is done with the cipher, or was dropped without running: only
  // then may another frame be sealed, whether or not its sender still waits for it.
  class OffloadTurn {
   public:
    explicit OffloadTurn(std::shared_ptr<WriteSide> w) : w_(std::move(w)) {}
    OffloadTurn(OffloadTurn&&) noexcept = default;
    OffloadTurn& operator=(OffloadTurn&&) noexcept = default;
    ~OffloadTurn() { end(); }
    void end() {
      if (auto w = std::exchange(w_, nullptr)) w->end_offload();
    }

   private:
    std::shared_ptr<WriteSide> w_;
  };

  bool wants_copy() const { return options_.frame_observer && options_.frame_observer->is_enabled(); }
  // Under mu_. Frames taken into the batch being built no longer wait in the queue.
  bool has_room() const noexcept { return queue_.size() - taken_ < kRequestQueue && !offloading_; }
  std::optional<SharedSendFailure> refusal() const {
    if (poisoned_) return poisoned();
    if (counter_ == 0xFFFFFFFFu) return crypto(NoiseError::counter_exhausted());
    return std::nullopt;
  }

  // Under mu_: seals a frame of at most 16 KiB at the end of the output buffer (its 3-byte length, the
  // ciphertext where it lies, the tag), or records why it cannot go. Either way it takes the next number.
  uint64_t seal_locked(const base::Bytes& frame, std::shared_ptr<SendObserver>& observer, bool copy) {
    if (poisoned_ || counter_ == 0xFFFFFFFFu) return refuse_locked(std::move(*refusal()), observer);
    const size_t len = frame.size();
    const size_t wire = 3 + len + noise::kGcmTagSize;
    if (out_.capacity() - out_.size() < wire) out_.reserve(std::max(wire, kOutputCapacity));
    const auto room = out_.spare();
    put_u24(room.data(), len + noise::kGcmTagSize);
    auto sealed = cipher_.seal_to(counter_, {}, frame.span(), room.subspan(3, len),
                                  room.subspan(3 + len).first<noise::kGcmTagSize>());
    if (!sealed) return refuse_locked(crypto(NoiseError::encrypt(sealed.error())), observer);
    out_.commit(wire);
    return accept_locked(wire, observer, copy, frame);
  }
  [[gnu::always_inline]] uint64_t accept_locked(size_t wire, std::shared_ptr<SendObserver>& observer, bool copy,
                                                const base::Bytes& frame) {
    ++counter_;
    const uint64_t seq = next_seq_++;
    // While the task builds a batch, a frame sealed behind it joins it at once if it fits, as the task
    // would take it off the queue without waiting.
    if (taken_ != 0 && taken_ == queue_.size() && fits_locked(wire)) {
      ++taken_;
      taken_bytes_ += wire;
    }
    // Built where it stays: no temporary entry to move from and destroy, once per frame.
    Pending& p = queue_.emplace_back();
    p.seq = seq;
    p.wire = wire;
    if (observer) p.observer = std::move(observer);
    if (copy) p.copy.emplace(frame);
    return seq;
  }
  uint64_t refuse_locked(SharedSendFailure f, std::shared_ptr<SendObserver>& observer) {
    observer.reset();  // a frame that never reaches a batch tells its observer nothing
    const uint64_t seq = next_seq_++;
    queue_.push_back(Pending{seq, 0, {}, std::nullopt, std::move(f)});
    return seq;
  }

  Task<Queued> seal_offloaded(std::shared_ptr<WriteSide> self, base::Bytes plain, uint32_t counter,
                              std::shared_ptr<SendObserver>& observer, bool copy);

  void leave(uint64_t n, bool listening) {
    bool next = false;
    {
      std::lock_guard lock(mu_);
      if (listening) --listening_;
      auto it = std::find(waiters_.begin(), waiters_.end(), n);
      if (it == waiters_.end()) return;
      next = it == waiters_.begin() && waiters_.size() > 1 && listening_ > 0;
      waiters_.erase(it);
    }
    if (next) room_.notify_all();
  }
  void end_offload() {
    bool next = false;
    {
      std::lock_guard lock(mu_);
      offloading_ = false;
      next = listening_ > 0;
    }
    if (next) room_.notify_all();
  }

  // Under mu_: whether a frame of `wire` bytes may still join the batch being built (at most 16 frames,
  // and at most 64 KiB unless it is a single frame).
  bool fits_locked(size_t wire) const noexcept {
    return taken_ == 0 || (taken_ < kBatchFrames && taken_bytes_ + wire <= kBatchBytes);
  }
  // Under mu_: takes the sealed frames waiting at the front of the queue into the batch being built, as
  // far as they fit; a failed frame ends the batch before it. True if the batch may still grow: it has
  // room for a frame, nothing left in the queue closed it, and senders are waiting to seal more.
  bool take_locked() {
    while (taken_ < queue_.size() && !queue_[taken_].failure && fits_locked(queue_[taken_].wire))
      taken_bytes_ += queue_[taken_++].wire;
    return taken_ == queue_.size() && fits_locked(3 + noise::kGcmTagSize) && !waiters_.empty() && !offloading_;
  }
  // Under mu_: cuts the batch being built off the front, with its bytes. True if senders wait for the
  // room this made (`wake`: some of them parked).
  bool cut_locked(std::vector<Pending>& batch, base::Bytes& bytes, bool& wake) {
    const size_t n = std::exchange(taken_, 0);
    const size_t total = std::exchange(taken_bytes_, 0);
    // Both lists keep their capacity; only the frames left behind the batch move.
    batch.swap(queue_);
    if (n < batch.size()) {
      const auto behind = batch.begin() + static_cast<std::ptrdiff_t>(n);
      std::move(behind, batch.end(), std::back_inserter(queue_));
      batch.erase(behind, batch.end());
    }
    bytes = out_.split_to(total);
    const bool idle = queue_.empty() && waiters_.empty();
    const size_t block = out_.capacity() + total;
    apply_buffer_policy(total, idle);
    // A builder with no room left holds nothing worth keeping; letting it go leaves the batch the only
    // handle on its storage, which the receiving side can then adopt. Frames left behind the batch move
    // to a block of their own for the same reason (the block would soon be outgrown anyway).
    if (out_.capacity() == 0) {
      out_.release();
    } else if (!out_.empty() && out_.storage_shared()) {
      out_.reallocate(block);
    }
    wake = listening_ > 0;
    return !waiters_.empty();
  }

  // Under mu_, after a batch has been taken out of the output buffer: a buffer that grew is brought back
  // to 4 KiB once the socket is idle, or after 32 further small batches.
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
    // Frames sealed behind the batch keep their bytes.
    if (out_.empty()) {
      out_ = base::BytesMut(kOutputCapacity);
    } else {
      out_.reallocate(std::max(out_.size(), kOutputCapacity));
    }
    grown_ = false;
    small_batches_ = 0;
  }

  void write_started(const std::vector<Pending>& batch);
  void written(std::vector<Pending>& batch);
  std::vector<Pending> poison();

  void task_ended() {
    std::vector<Pending> dropped;
    {
      std::lock_guard lock(mu_);
      task_gone_ = true;
      dropped.swap(queue_);
      taken_ = taken_bytes_ = 0;
    }
    ledger_->close();
    room_.notify_all();
  }

  // One turn for the other tasks; the runtime is not held while suspended (see seal_offloaded).
  Task<void> turn() const {
    if (auto rt = rt_.lock()) return rt->yield_now();
    return no_turn();
  }
  static Task<void> no_turn() { co_return; }

  uint64_t now() const {
    auto rt = rt_.lock();
    return rt ? static_cast<uint64_t>(rt->now().count()) : 0;
  }

  // Held weakly: the sender task owning its own runtime would keep both alive forever.
  std::weak_ptr<runtime::Runtime> rt_;
  const SocketOptions options_;
  const std::shared_ptr<SendLedger> ledger_;
  runtime::Event task_wake_;  // the task parked on an empty queue
  runtime::Event room_;       // room made, or the waiter in front left

  FrameLock mu_;
  GcmCipher cipher_;
  uint32_t counter_ = 0;
  bool poisoned_ = false;
  bool offloading_ = false;  // a frame is being sealed on the blocking pool
  uint64_t next_seq_ = 0;
  base::BytesMut out_;
  std::vector<Pending> queue_;  // in queue-number order; every sealed one has its bytes in out_, in order
  size_t taken_ = 0;            // of them, those at the front in the batch being built
  size_t taken_bytes_ = 0;      // and their wire bytes
  bool grown_ = false;
  size_t small_batches_ = 0;
  std::deque<uint64_t> waiters_;  // tickets, in line
  size_t listening_ = 0;          // of them, those parked on room_
  uint64_t next_ticket_ = 0;
  bool task_parked_ = false;
  bool closed_ = false;
  bool task_gone_ = false;
};

// Large frames are sealed on the blocking pool into a block of their own. The block is the frame on the
// wire (length included), so a batch that starts with it goes out without another copy.
Task<Queued> WriteSide::seal_offloaded(std::shared_ptr<WriteSide> self, base::Bytes plain, uint32_t counter,
                                       std::shared_ptr<SendObserver>& observer, bool copy) {
  OffloadTurn turn(self);
  std::optional<SharedSendFailure> failed;
  std::optional<base::BytesMut> block;
  if (auto rt = rt_.lock()) {
    auto job = [self, plain, counter, turn = std::move(turn)]() mutable -> std::expected<base::BytesMut, NoiseError> {
      base::BytesMut out(3 + plain.size() + noise::kGcmTagSize);
      const auto room = out.spare().first(3 + plain.size() + noise::kGcmTagSize);
      auto sealed = self->cipher_.seal_to(counter, {}, plain.span(), room.subspan(3, plain.size()),
                                          room.subspan(3 + plain.size()).first<noise::kGcmTagSize>());
      turn.end();
      if (!sealed) return std::unexpected(NoiseError::encrypt(sealed.error()));
      out.commit(room.size());
      return out;
    };
    auto done = co_await runtime::run_blocking(*rt, std::move(job));
    if (!done) {
      failed = failure(EncryptSendErrorKind::Join, std::string(runtime::message(done.error())));
    } else if (!*done) {
      failed = crypto(done->error());
    } else {
      block.emplace(std::move(**done));
    }
  } else {
    turn.end();
    failed = failure(EncryptSendErrorKind::Join, "runtime is gone");
  }
  Queued queued;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (task_gone_) {
      queued = std::unexpected(channel_closed());
    } else if (!failed && !(failed = refusal())) {
      // The counter has not moved since the block was sealed: every other seal waited for the turn.
      const size_t sealed = block->size() - 3;
      if (sealed >= noise::kFrameSizeLimit) {
        failed = framing(sealed);
      } else {
        put_u24(block->data(), sealed);
        if (out_.empty()) {
          out_ = std::move(*block);
        } else {
          out_.append(block->span());
        }
        queued = accept_locked(3 + sealed, observer, copy, plain);
      }
    }
    if (failed && !task_gone_) queued = refuse_locked(std::move(*failed), observer);
    wake = std::exchange(task_parked_, false);
  }
  if (wake) task_wake_.notify_one();
  co_return queued;
}

Task<void> WriteSide::run(std::shared_ptr<WriteSide> self, std::shared_ptr<SocketTransport> transport) {
  WriteSide& w = *self;
  struct Ended {
    WriteSide& w;
    ~Ended() { w.task_ended(); }
  } ended{w};
  std::vector<Pending> batch;
  // After a batch that filled the queue, its senders were waiting for room: they usually queue more as
  // soon as they run, so they get one turn before this task parks on an empty queue.
  bool busy = false;
  // The batch being built has given the senders waiting for room their turn to seal into it.
  bool gathered = false;
  for (;;) {
    std::optional<runtime::EventListener> listener;  // (not default-constructible here)
    base::Bytes bytes;
    std::optional<Pending> failed;
    bool stop = false;
    bool park = false;
    bool gather = false;
    bool room_made = false;
    bool wake = false;
    {
      std::lock_guard lock(w.mu_);
      if (w.queue_.empty()) {
        if (w.closed_) {
          stop = true;
        } else if (!busy) {
          listener.emplace(w.task_wake_.listen());
          w.task_parked_ = true;
          park = true;
        }
      } else if (w.taken_ == 0 && w.queue_.front().failure) {
        failed.emplace(std::move(w.queue_.front()));
        w.queue_.erase(w.queue_.begin());
        room_made = !w.waiters_.empty();
        wake = w.listening_ > 0;
      } else if (w.take_locked() && !gathered) {
        // Taking the queued frames made room, and senders wait for it: what they seal next joins this
        // batch while it has room, so it is written once they have had their turn.
        gather = gathered = true;
        wake = w.listening_ > 0;
      } else {
        gathered = false;
        room_made = w.cut_locked(batch, bytes, wake);
      }
    }
    if (stop) break;
    if (park) {
      co_await listener->wait();
      continue;
    }
    if (wake) w.room_.notify_all();
    if (gather) {
      co_await w.turn();
      continue;
    }
    if (failed) {
      // Its batch, the frames before it, has been written.
      w.ledger_->fail(failed->seq, failed->seq + 1, std::move(*failed->failure));
      w.ledger_->wake();
      continue;
    }
    if (batch.empty()) {
      busy = false;
      co_await w.turn();
      continue;
    }
    busy = room_made || batch.size() >= kRequestQueue;
    // Nothing else runs on the task while the batch is out, so the batch list is used in place and
    // keeps its capacity for the next batch.
    w.write_started(batch);
    auto sent = co_await transport->send(std::move(bytes));
    if (sent) {
      w.written(batch);
    } else {
      // Frames sealed behind the failed batch never go: their counters may disagree with the peer's now.
      std::vector<Pending> behind = w.poison();
      co_await transport->disconnect();
      w.ledger_->fail(batch.front().seq, batch.back().seq + 1,
                      failure(EncryptSendErrorKind::Transport, std::move(sent.error())));
      for (auto& p : behind) w.ledger_->fail(p.seq, p.seq + 1, p.failure ? std::move(*p.failure) : poisoned());
      w.ledger_->wake();
      w.room_.notify_all();
    }
    batch.clear();
  }
}

void WriteSide::write_started(const std::vector<Pending>& batch) {
  if (options_.activity) mark_pending(*options_.activity, now());
  for (const auto& p : batch)
    if (p.observer) p.observer->on_write_started();
}

void WriteSide::written(std::vector<Pending>& batch) {
  if (options_.activity) {
    for (const auto& p : batch) {
      options_.activity->bytes_sent.fetch_add(p.wire);
      options_.activity->frames_sent.fetch_add(1);
      mark_pending(*options_.activity, now());
    }
  }
  // Frames complete in order, each after its own on_written; a run without observers is settled at once.
  const Pending* run_end = nullptr;
  for (auto& p : batch) {
    if (!p.observer) {
      run_end = &p;
      continue;
    }
    if (run_end) ledger_->settle(std::exchange(run_end, nullptr)->seq);
    p.observer->on_written();
    p.observer.reset();
    ledger_->settle(p.seq);
  }
  if (run_end) ledger_->settle(run_end->seq);
  ledger_->wake();
  if (options_.frame_observer && options_.frame_observer->is_enabled())
    for (auto& p : batch)
      if (p.copy) options_.frame_observer->on_frame_sent(std::move(*p.copy));
}

std::vector<Pending> WriteSide::poison() {
  std::vector<Pending> behind;
  std::lock_guard lock(mu_);
  poisoned_ = true;
  behind.swap(queue_);
  taken_ = taken_bytes_ = 0;
  out_.clear();
  return behind;
}

}  // namespace

struct NoiseSocket::Impl {
  Impl(std::shared_ptr<WriteSide> w, GcmCipher read) : writer(std::move(w)), read_cipher(std::move(read)) {}
  ~Impl() { writer->close(); }
  static Completion completion(std::shared_ptr<SendLedger> ledger, uint64_t seq) {
    return Completion(std::move(ledger), seq);
  }
  std::shared_ptr<WriteSide> writer;
  FrameLock read_mu;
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
  auto writer = std::make_shared<WriteSide>(rt, std::move(write), std::move(options), std::make_shared<SendLedger>());
  rt->spawn_detached(WriteSide::run(writer, std::move(transport)));
  return std::shared_ptr<NoiseSocket>(new NoiseSocket(std::make_unique<Impl>(std::move(writer), std::move(read))));
}

void Completion::give_up() noexcept {
  ledger_->forget(seq_);
  ledger_.reset();
}

Task<std::expected<Completion, SharedSendFailure>> WriteSide::send(std::shared_ptr<WriteSide> self, base::Bytes frame,
                                                                   std::shared_ptr<SendObserver> observer) {
  WriteSide& w = *self;
  const auto done = [&w](Queued q) -> std::expected<Completion, SharedSendFailure> {
    if (!q) return std::unexpected(std::move(q.error()));
    return NoiseSocket::Impl::completion(w.ledger_, *q);
  };
  uint64_t number = 0;
  if (auto q = w.try_queue(frame, observer, &number)) co_return done(std::move(*q));
  const bool copy = w.wants_copy();
  Ticket ticket(w, number);
  bool turn_given = false;
  for (;;) {
    // The look just made found no room for a small frame: the task usually makes some as soon as it runs.
    if (!turn_given && frame.size() <= kInlineEncryptLimit) {
      turn_given = true;
      co_await w.turn();
    }
    std::optional<runtime::EventListener> listener;  // (not default-constructible here)
    std::optional<Queued> queued;
    std::optional<uint32_t> offload;  // the counter the block is sealed with
    bool wake = false;
    bool next = false;
    {
      std::lock_guard lock(w.mu_);
      ticket.set_listening(false);
      if (w.task_gone_) {
        queued = std::unexpected(channel_closed());
      } else if (w.waiters_.front() == ticket.number() && w.has_room()) {
        if (frame.size() <= kInlineEncryptLimit) {
          queued = w.seal_locked(frame, observer, copy);
        } else if (auto refused = w.refusal()) {
          queued = w.refuse_locked(std::move(*refused), observer);
        } else {
          w.offloading_ = true;
          offload = w.counter_;
        }
        if (queued) {
          wake = std::exchange(w.task_parked_, false);
          next = ticket.leave_locked();
        }
      } else if (turn_given) {
        listener.emplace(w.room_.listen());
        ticket.set_listening(true);
      }
    }
    if (wake) w.task_wake_.notify_one();
    if (next) w.room_.notify_all();
    if (queued) co_return done(std::move(*queued));
    // Still first in line while the block is sealed: nothing else is sealed meanwhile.
    if (offload) co_return done(co_await w.seal_offloaded(self, std::move(frame), *offload, observer, copy));
    // The task usually makes room as soon as it runs: one turn for it before parking.
    if (!turn_given) {
      turn_given = true;
      co_await w.turn();
      continue;
    }
    co_await listener->wait();
  }
}

Task<std::expected<Completion, SharedSendFailure>> NoiseSocket::send_frame(base::Bytes frame,
                                                                           std::shared_ptr<SendObserver> observer) {
  return WriteSide::send(impl_->writer, std::move(frame), std::move(observer));
}

std::optional<std::expected<Completion, SharedSendFailure>> NoiseSocket::try_send_frame(
    base::Bytes&& frame, std::shared_ptr<SendObserver>&& observer) {
  auto queued = impl_->writer->try_queue(frame, observer);
  if (!queued) return std::nullopt;
  frame = base::Bytes();
  observer.reset();
  if (!*queued) return std::unexpected(std::move(queued->error()));
  return Completion(impl_->writer->ledger(), **queued);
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
