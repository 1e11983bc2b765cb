#include "zadazi/socket/noise_socket.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/test_runtime.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <random>

#include "velmora_test/noise/responder.h"
#include "zadazi/noise/framing.h"

namespace zadazi::socket {
namespace {

namespace t = velmora_test::noise;
using Bytes = std::vector<uint8_t>;
using runtime::Task;

t::Key key_of(uint8_t b) {
  t::Key k;
  k.fill(b);
  return k;
}
const t::Key kWrite = key_of(0x11);
const t::Key kRead = key_of(0x22);

// Records every message; fails the write with the given number (0-based) and every one after it.
class RecordingTransport final : public SocketTransport {
 public:
  explicit RecordingTransport(size_t fail_from = SIZE_MAX) : fail_from_(fail_from) {}
  Task<std::expected<void, std::string>> send(base::Bytes bytes) override {
    std::lock_guard lock(mu_);
    if (messages_.size() + failures_ >= fail_from_) {
      ++failures_;
      co_return std::unexpected(std::string("connection reset"));
    }
    messages_.push_back(std::move(bytes));
    co_return std::expected<void, std::string>{};
  }
  Task<void> disconnect() override {
    disconnects_.fetch_add(1);
    co_return;
  }
  std::vector<base::Bytes> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  size_t failures() const { return failures_; }
  int disconnects() const { return disconnects_.load(); }

 private:
  std::mutex mu_;
  std::vector<base::Bytes> messages_;
  size_t fail_from_;
  size_t failures_ = 0;
  std::atomic<int> disconnects_{0};
};

// Frames of one message, decrypted with the write key from `counter` on.
std::vector<Bytes> open_message(const base::Bytes& message, uint32_t& counter) {
  noise::FrameBuffer buf;
  buf.append(message);
  std::vector<Bytes> out;
  while (auto f = noise::read_noise_frame(buf)) {
    auto plain = t::gcm_open(kWrite, counter++, Bytes(f->span().begin(), f->span().end()));
    EXPECT_TRUE(plain.has_value());
    out.push_back(plain.value_or(Bytes{}));
  }
  EXPECT_EQ(buf.size(), 0u);
  return out;
}

base::Bytes frame_of(size_t n, uint8_t fill) { return base::Bytes::from_vector(Bytes(n, fill)); }

struct Harness {
  std::shared_ptr<runtime::TestRuntime> rt = std::make_shared<runtime::TestRuntime>();
  std::shared_ptr<RecordingTransport> transport;
  std::shared_ptr<NoiseSocket> socket;
  explicit Harness(size_t fail_from = SIZE_MAX, SocketOptions options = {})
      : transport(std::make_shared<RecordingTransport>(fail_from)) {
    socket = NoiseSocket::create(rt, transport, GcmCipher(kWrite), GcmCipher(kRead), std::move(options));
  }
  ~Harness() {
    socket.reset();  // the sender task ends once its queue is drained
    rt->run_until_idle();
  }

  // Queues the frames in one go (before the sender runs), then waits for every verdict.
  std::vector<SendResult> send_all(std::vector<base::Bytes> frames) {
    auto task = [](std::shared_ptr<NoiseSocket> s, std::vector<base::Bytes> fs) -> Task<std::vector<SendResult>> {
      std::vector<Completion> completions;
      for (auto& f : fs) {
        auto c = co_await s->send_frame(f);
        EXPECT_TRUE(c.has_value());
        if (c) completions.push_back(std::move(*c));
      }
      std::vector<SendResult> out;
      for (auto& c : completions) out.push_back(co_await NoiseSocket::await_send_result(std::move(c)));
      co_return out;
    };
    auto r = rt->run(task(socket, std::move(frames)));
    rt->run_until_idle();
    return r.value_or(std::vector<SendResult>{});
  }
};

TEST(NoiseSocketTest, FramesQueuedTogetherShareOneWrite) {
  Harness h;
  auto results = h.send_all({frame_of(10, 1), frame_of(20, 2), frame_of(30, 3)});
  ASSERT_EQ(results.size(), 3u);
  for (auto& r : results) EXPECT_TRUE(r.has_value());
  auto messages = h.transport->messages();
  ASSERT_EQ(messages.size(), 1u);
  uint32_t counter = 0;
  auto frames = open_message(messages[0], counter);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], Bytes(30, 3));
}

TEST(NoiseSocketTest, InlineAndOffloadedSealingGiveTheSameWireForm) {
  for (size_t n : {size_t{16384}, size_t{16385}}) {
    Harness h;
    auto results = h.send_all({frame_of(n, 7)});
    ASSERT_TRUE(results.at(0).has_value());
    auto messages = h.transport->messages();
    ASSERT_EQ(messages.size(), 1u);
    Bytes expected{static_cast<uint8_t>((n + 16) >> 16), static_cast<uint8_t>((n + 16) >> 8),
                   static_cast<uint8_t>(n + 16)};
    Bytes sealed = t::gcm_seal(kWrite, 0, Bytes(n, 7));
    expected.insert(expected.end(), sealed.begin(), sealed.end());
    EXPECT_EQ(Bytes(messages[0].span().begin(), messages[0].span().end()), expected) << n;
  }
}

// One sender queues 20 frames back to back: the first 8 fill the queue, and what the sender seals once
// the task has taken them joins their batch while it has room (16 frames, 64 KiB); the first frame that
// does not fit, and everything after it (even frames small enough to fit), goes in the next message.
TEST(NoiseSocketTest, BatchGrowsWhileTheQueueRefillsWithinItsLimits) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<size_t> frames_per_message;
  };
  std::vector<size_t> held_over(14, 5000);  // 13 of them fill 64 KiB
  held_over.resize(20, 3);
  const Case cases[] = {
      {"small frames", std::vector<size_t>(20, 3), {16, 4}},
      {"64 KiB reached", std::vector<size_t>(20, 5000), {13, 7}},
      {"small frames behind a held-over one", held_over, {13, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::vector<base::Bytes> frames;
    for (size_t i = 0; i < c.sizes.size(); ++i) frames.push_back(frame_of(c.sizes[i], static_cast<uint8_t>(i)));
    auto results = h.send_all(std::move(frames));
    ASSERT_EQ(results.size(), c.sizes.size());
    for (auto& r : results) EXPECT_TRUE(r.has_value());
    std::vector<size_t> per_message;
    std::vector<Bytes> wire;
    uint32_t counter = 0;
    for (auto& m : h.transport->messages()) {
      auto got = open_message(m, counter);
      per_message.push_back(got.size());
      if (got.size() > 1) {
        EXPECT_LE(m.size(), kBatchBytes);
      }
      for (auto& f : got) wire.push_back(std::move(f));
    }
    EXPECT_EQ(per_message, c.frames_per_message);
    ASSERT_EQ(wire.size(), c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(wire[i], Bytes(c.sizes[i], static_cast<uint8_t>(i)));
  }
}

TEST(NoiseSocketTest, TwoLargeFramesGoInSeparateWrites) {
  Harness h;
  auto results = h.send_all({frame_of(40000, 1), frame_of(40000, 2)});
  for (auto& r : results) EXPECT_TRUE(r.has_value());
  EXPECT_EQ(h.transport->messages().size(), 2u);
}

TEST(NoiseSocketTest, TransportFailurePoisonsTheSocket) {
  Harness h(0);
  auto first = h.send_all({frame_of(5, 1), frame_of(5, 2)});
  ASSERT_EQ(first.size(), 2u);
  for (auto& r : first) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EncryptSendErrorKind::Transport);
    // The transport's own text stays in the chain but not in the log-safe message.
    EXPECT_EQ(r.error().message(), "transport error: external error");
    EXPECT_EQ(r.error().detail(), "connection reset");
  }
  EXPECT_EQ(first[0].error().error.get(), first[1].error().error.get());  // one shared error
  EXPECT_EQ(h.transport->disconnects(), 1);
  auto later = h.send_all({frame_of(5, 3)});
  ASSERT_FALSE(later.at(0).has_value());
  EXPECT_EQ(later[0].error().kind(), EncryptSendErrorKind::Poisoned);
  EXPECT_EQ(later[0].error().detail(), "noise sender disabled after a transport failure; reconnect to rekey");
  EXPECT_EQ(h.transport->failures(), 1u);  // nothing more reached the transport
}

TEST(NoiseSocketTest, FailedFrameEndsItsBatch) {
  Harness h;
  const size_t too_big = noise::kFrameSizeLimit - 16;
  auto results = h.send_all({frame_of(10, 1), frame_of(too_big, 2), frame_of(10, 3)});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].has_value());
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().kind(), EncryptSendErrorKind::Framing);
  EXPECT_EQ(results[1].error().detail(), "Frame is too large (max: 16777216, got: 16777216)");
  EXPECT_TRUE(results[2].has_value());
  auto messages = h.transport->messages();
  ASSERT_EQ(messages.size(), 2u);
  uint32_t counter = 0;
  EXPECT_EQ(open_message(messages[0], counter), std::vector<Bytes>{Bytes(10, 1)});
  EXPECT_EQ(open_message(messages[1], counter), std::vector<Bytes>{Bytes(10, 3)});  // the counter did not move
}

TEST(NoiseSocketTest, DroppedSocketStillWritesQueuedFrames) {
  Harness h;
  auto task = [](std::shared_ptr<NoiseSocket> s) -> Task<std::vector<Completion>> {
    std::vector<Completion> out;
    for (int i = 0; i < 4; ++i) {
      auto c = co_await s->send_frame(frame_of(8, static_cast<uint8_t>(i)));
      if (c) out.push_back(std::move(*c));
    }
    co_return out;
  };
  auto completions = h.rt->run(task(h.socket));
  ASSERT_TRUE(completions.has_value());
  h.socket.reset();
  h.rt->run_until_idle();
  auto wait = [](std::vector<Completion> cs) -> Task<int> {
    int ok = 0;
    for (auto& c : cs) ok += (co_await NoiseSocket::await_send_result(std::move(c))).has_value();
    co_return ok;
  };
  EXPECT_EQ(h.rt->run(wait(std::move(*completions))), 4);
  uint32_t counter = 0;
  size_t frames = 0;
  for (auto& m : h.transport->messages()) frames += open_message(m, counter).size();
  EXPECT_EQ(frames, 4u);
}

TEST(NoiseSocketTest, ObserversAndActivity) {
  struct Obs final : SendObserver {
    std::vector<std::string>* log;
    void on_write_started() override { log->push_back("started"); }
    void on_written() override { log->push_back("written"); }
  };
  struct Frames final : FrameObserver {
    std::vector<Bytes> seen;
    bool is_enabled() const override { return true; }
    void on_frame_sent(base::Bytes p) override { seen.emplace_back(p.span().begin(), p.span().end()); }
  };
  auto frames = std::make_shared<Frames>();
  auto activity = std::make_shared<SocketActivity>();
  Harness h(SIZE_MAX, SocketOptions{frames, activity});
  std::vector<std::string> log;
  auto obs = std::make_shared<Obs>();
  obs->log = &log;
  auto task = [](std::shared_ptr<NoiseSocket> s, std::shared_ptr<Obs> o) -> Task<bool> {
    auto c = co_await s->send_frame(frame_of(4, 9), o);
    if (!c) co_return false;
    co_return (co_await NoiseSocket::await_send_result(std::move(*c))).has_value();
  };
  EXPECT_EQ(h.rt->run(task(h.socket, obs)), true);
  EXPECT_EQ(log, (std::vector<std::string>{"started", "written"}));
  EXPECT_EQ(frames->seen, std::vector<Bytes>{Bytes(4, 9)});
  EXPECT_EQ(activity->frames_sent.load(), 1u);
  EXPECT_EQ(activity->bytes_sent.load(), 3u + 4u + 16u);
  EXPECT_NE(activity->outbound_pending_since.load(), 0u);
}

// In a batch, each frame's verdict comes after its own on_written and before the next observer's, whether
// or not the frames around it have observers.
TEST(NoiseSocketTest, FramesCompleteInOrderAroundTheirObservers) {
  Harness h;
  std::vector<std::optional<Completion>> cs;
  std::vector<int> ready_at;  // the event at which each frame's verdict was first seen
  auto probe = [&](int event) {
    for (size_t i = 0; i < cs.size(); ++i) {
      if (!cs[i]) continue;
      auto v = NoiseSocket::try_send_result(*cs[i]);
      if (!v) continue;
      EXPECT_TRUE(v->has_value());
      ready_at[i] = event;
      cs[i].reset();
    }
  };
  struct Probing final : SendObserver {
    std::function<void()> on_done;
    void on_write_started() override {}
    void on_written() override { on_done(); }
  };
  const std::vector<bool> observed = {false, false, true, false, true};
  for (size_t i = 0; i < observed.size(); ++i) {
    std::shared_ptr<SendObserver> o;
    if (observed[i]) {
      auto p = std::make_shared<Probing>();
      p->on_done = [&probe, i] { probe(static_cast<int>(i)); };
      o = p;
    }
    auto c = h.socket->try_send_frame(frame_of(5, static_cast<uint8_t>(i)), std::move(o));
    ASSERT_TRUE(c.has_value() && c->has_value());
    cs.emplace_back(std::move(**c));
    ready_at.push_back(-1);
  }
  h.rt->run_until_idle();
  probe(100);
  EXPECT_EQ(ready_at, (std::vector<int>{2, 2, 4, 4, 100}));
  EXPECT_EQ(h.transport->messages().size(), 1u);
}

TEST(NoiseSocketTest, CorruptFrameKeepsTheCounter) {
  Harness h;
  Bytes good0 = t::gcm_seal(kRead, 0, Bytes{1, 2});
  Bytes bad = good0;
  bad.back() ^= 1;
  auto r = h.socket->decrypt_frame(base::Bytes::from_vector(std::move(bad)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NoiseError::Kind::Decrypt);
  auto ok = h.socket->decrypt_frame(base::Bytes::from_vector(std::move(good0)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->to_vector(), (Bytes{1, 2}));
  EXPECT_TRUE(h.socket->decrypt_frame(base::Bytes::from_vector(t::gcm_seal(kRead, 1, Bytes{3}))).has_value());
}

// A payload nobody else holds is opened where it lies; one that is still shared keeps its ciphertext.
TEST(NoiseSocketTest, SoleHandleIsOpenedInPlace) {
  Harness h;
  base::Bytes sole = base::Bytes::from_vector(t::gcm_seal(kRead, 0, Bytes(300, 7)));
  const uint8_t* where = sole.data();
  auto a = h.socket->decrypt_frame(std::move(sole));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->data(), where);
  EXPECT_EQ(a->to_vector(), Bytes(300, 7));

  const Bytes sealed = t::gcm_seal(kRead, 1, Bytes(300, 8));
  base::Bytes kept = base::Bytes::copy_from(sealed);
  auto b = h.socket->decrypt_frame(kept);
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(b->data(), kept.data());
  EXPECT_EQ(b->to_vector(), Bytes(300, 8));
  EXPECT_EQ(kept.to_vector(), sealed) << "a shared payload is left as it was";
}

// Frames cut off one received message are opened where they lie: each plaintext is a view of the
// message's bytes that keeps them alive after the buffer, the message handle and later frames are gone,
// and a corrupted frame among them spoils neither its neighbours nor the counter.
TEST(NoiseSocketTest, FramesOfAMessageAreOpenedWhereTheyLie) {
  Harness h;
  Bytes wire;
  auto add = [&wire](const Bytes& sealed) {
    wire.insert(wire.end(), {0, static_cast<uint8_t>(sealed.size() >> 8), static_cast<uint8_t>(sealed.size())});
    wire.insert(wire.end(), sealed.begin(), sealed.end());
  };
  add(t::gcm_seal(kRead, 0, Bytes(300, 1)));
  Bytes bad = t::gcm_seal(kRead, 1, Bytes(300, 2));
  bad[10] ^= 1;
  add(bad);
  add(t::gcm_seal(kRead, 1, Bytes(400, 3)));
  const Bytes last = t::gcm_seal(kRead, 2, Bytes(500, 4));
  add(last);
  const size_t cut = wire.size() - 200;  // the last frame arrives in a second message
  std::vector<base::Bytes> plain;
  const uint8_t* first_message = nullptr;
  {
    noise::FrameBuffer buf;
    base::Bytes message = base::Bytes::from_vector(Bytes(wire.begin(), wire.begin() + cut));
    first_message = message.data();
    buf.push(std::move(message));
    for (int i = 0; i < 3; ++i) {
      auto f = noise::read_noise_frame_mut(buf);
      ASSERT_TRUE(f.has_value()) << i;
      auto p = h.socket->decrypt_frame(std::move(*f));
      if (i == 1) {
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().kind, NoiseError::Kind::Decrypt);
        continue;
      }
      ASSERT_TRUE(p.has_value()) << i;
      plain.push_back(std::move(*p));
    }
    EXPECT_EQ(plain[0].data(), first_message + 3) << "a view of the received bytes";
    EXPECT_FALSE(noise::read_noise_frame_mut(buf).has_value());
    buf.push(base::Bytes::from_vector(Bytes(wire.begin() + cut, wire.end())));
    auto f = noise::read_noise_frame_mut(buf);
    ASSERT_TRUE(f.has_value());
    auto p = h.socket->decrypt_frame(std::move(*f));
    ASSERT_TRUE(p.has_value());
    plain.push_back(std::move(*p));
  }
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].to_vector(), Bytes(300, 1));
  EXPECT_EQ(plain[1].to_vector(), Bytes(400, 3));
  EXPECT_EQ(plain[2].to_vector(), Bytes(500, 4));
  // A payload shorter than a tag is refused without touching the counter.
  base::BytesMut tiny(4);
  tiny.append(std::string_view("abc"));
  auto r = h.socket->decrypt_frame(std::move(tiny));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NoiseError::Kind::Decrypt);
  EXPECT_TRUE(h.socket->decrypt_frame(base::Bytes::from_vector(t::gcm_seal(kRead, 3, Bytes{9}))).has_value());
}

// Every verdict stays until its own completion asks, in whatever order they ask: successes, a failed
// frame, a failed write shared by its batch and the poisoned frames after it.
TEST(NoiseSocketTest, VerdictsCanBeAwaitedInAnyOrder) {
  Harness h(1);
  // Queues frames of the given sizes in one go, then asks for the verdicts last to first.
  auto backwards = [&h](std::vector<size_t> sizes) {
    auto task = [](std::shared_ptr<NoiseSocket> s, std::vector<size_t> ns) -> Task<std::vector<SendResult>> {
      std::vector<Completion> cs;
      for (size_t n : ns) {
        auto c = co_await s->send_frame(frame_of(n, 1));
        if (c) cs.push_back(std::move(*c));
      }
      std::vector<SendResult> out(cs.size());
      for (size_t i = cs.size(); i-- > 0;) out[i] = co_await NoiseSocket::await_send_result(std::move(cs[i]));
      co_return out;
    };
    return h.rt->run(task(h.socket, std::move(sizes))).value_or(std::vector<SendResult>{});
  };
  using K = EncryptSendErrorKind;
  auto kinds = [](const std::vector<SendResult>& rs) {
    std::vector<std::optional<K>> out;
    for (const auto& r : rs) out.push_back(r ? std::nullopt : std::optional<K>(r.error().kind()));
    return out;
  };
  // The first write succeeds, the big frame fails alone, the second write fails for its whole batch.
  auto first = backwards({5, 6, noise::kFrameSizeLimit - 16, 7, 8, 9});
  EXPECT_EQ(kinds(first), (std::vector<std::optional<K>>{std::nullopt, std::nullopt, K::Framing, K::Transport,
                                                         K::Transport, K::Transport}));
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[3].error().error.get(), first[5].error().error.get());
  EXPECT_EQ(first[4].error().detail(), "connection reset");
  // Every later frame is refused.
  auto later = backwards({5, 6, 7});
  EXPECT_EQ(kinds(later), (std::vector<std::optional<K>>(3, K::Poisoned)));
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[1].error().detail(), "noise sender disabled after a transport failure; reconnect to rekey");
  EXPECT_EQ(h.transport->messages().size(), 1u);
  EXPECT_EQ(h.transport->failures(), 1u);
}

// A transport whose writes finish only when the test runtime's clock moves on.
class SlowTransport final : public SocketTransport {
 public:
  explicit SlowTransport(runtime::Runtime& rt) : rt_(rt) {}
  Task<std::expected<void, std::string>> send(base::Bytes) override {
    co_await rt_.sleep(std::chrono::seconds(1));
    ++written;
    co_return std::expected<void, std::string>{};
  }
  Task<void> disconnect() override { co_return; }
  int written = 0;

 private:
  runtime::Runtime& rt_;
};

// A wait given up (cancelled, or its completion dropped) takes nothing from the frames that follow.
TEST(NoiseSocketTest, AbandonedWaitsLeaveLaterVerdictsAlone) {
  auto rt = std::make_shared<runtime::TestRuntime>();
  auto transport = std::make_shared<SlowTransport>(*rt);
  auto socket = NoiseSocket::create(rt, transport, GcmCipher(kWrite), GcmCipher(kRead));
  int finished = 0;
  auto wait_one = [](std::shared_ptr<NoiseSocket> s, int& done) -> Task<void> {
    auto c = co_await s->send_frame(frame_of(3, 1));
    if (!c) co_return;
    (void)co_await NoiseSocket::await_send_result(std::move(*c));
    ++done;
  };
  auto cancelled = rt->spawn(wait_one(socket, finished));
  auto dropped = rt->run([](std::shared_ptr<NoiseSocket> s) -> Task<bool> {
    co_return (co_await s->send_frame(frame_of(4, 2))).has_value();
  }(socket));
  EXPECT_EQ(dropped, true);
  rt->run_until_idle();
  cancelled.abort();
  rt->run_until_idle();
  auto kept = rt->spawn(wait_one(socket, finished));
  rt->run_until_idle();
  while (rt->advance_to_next_timer()) rt->run_until_idle();
  EXPECT_EQ(finished, 1) << "only the wait that was not cancelled finished";
  EXPECT_TRUE(kept.finished());
  EXPECT_EQ(transport->written, 2);  // {first, second} and then the third frame
  socket.reset();
  rt->run_until_idle();
}

// A transport whose writes are recorded and finish only when the test runtime's clock moves on.
class PacedTransport final : public SocketTransport {
 public:
  explicit PacedTransport(runtime::Runtime& rt) : rt_(rt) {}
  Task<std::expected<void, std::string>> send(base::Bytes bytes) override {
    ++attempts;
    co_await rt_.sleep(std::chrono::seconds(1));
    if (fail) co_return std::unexpected(std::string("connection reset"));
    messages.push_back(std::move(bytes));
    co_return std::expected<void, std::string>{};
  }
  Task<void> disconnect() override { co_return; }
  // The first byte of every frame written, in wire order (frames decrypt with consecutive counters).
  std::vector<uint8_t> first_bytes() const {
    uint32_t counter = 0;
    std::vector<uint8_t> out;
    for (const auto& m : messages)
      for (const auto& f : open_message(m, counter)) out.push_back(f.empty() ? 0 : f[0]);
    return out;
  }
  std::vector<base::Bytes> messages;
  int attempts = 0;
  bool fail = false;  // every write fails once its second has passed

 private:
  runtime::Runtime& rt_;
};

struct PacedHarness {
  std::shared_ptr<runtime::TestRuntime> rt = std::make_shared<runtime::TestRuntime>();
  std::shared_ptr<PacedTransport> transport = std::make_shared<PacedTransport>(*rt);
  std::shared_ptr<NoiseSocket> socket = NoiseSocket::create(rt, transport, GcmCipher(kWrite), GcmCipher(kRead));
  ~PacedHarness() {
    socket.reset();
    drain();
  }
  void drain() {
    rt->run_until_idle();
    while (rt->advance_to_next_timer()) rt->run_until_idle();
  }
  // Queues without waiting; the frame's first byte is its name.
  Completion queue(uint8_t name) {
    auto c = socket->try_send_frame(frame_of(3, name));
    EXPECT_TRUE(c.has_value() && c->has_value()) << int(name);
    return c && *c ? std::move(**c) : Completion();
  }
  // Frame 0 is being written (the clock holds it) and frames 1..8 fill the queue behind it.
  std::vector<Completion> fill_behind_a_write() {
    std::vector<Completion> cs;
    cs.push_back(queue(0));
    rt->run_until_idle();
    for (uint8_t i = 1; i <= kRequestQueue; ++i) cs.push_back(queue(i));
    return cs;
  }
};

void expect_all_succeeded(std::vector<Completion>& cs) {
  for (auto& c : cs) {
    auto v = NoiseSocket::try_send_result(c);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->has_value());
  }
}

struct NamedObserver final : SendObserver {
  void on_write_started() override {}
  void on_written() override {}
};

// Sends that find room queue at once, and keep their place with the sends that had to wait for room: a
// refused one keeps its frame and observer, a waiting one goes before anything queued after it.
TEST(NoiseSocketTest, SendsWithoutWaitingKeepTheirPlaceWithWaitingSends) {
  PacedHarness h;
  std::vector<Completion> cs = h.fill_behind_a_write();
  EXPECT_FALSE(NoiseSocket::try_send_result(cs[0]).has_value()) << "no verdict while its write is under way";
  // The queue is full: refused, with the frame and the observer left where they were.
  base::Bytes refused = frame_of(3, 9);
  const uint8_t* where = refused.data();
  std::shared_ptr<SendObserver> observer = std::make_shared<NamedObserver>();
  EXPECT_FALSE(h.socket->try_send_frame(std::move(refused), std::move(observer)).has_value());
  EXPECT_EQ(refused.data(), where);
  EXPECT_NE(observer, nullptr);
  // Frame 9 waits for room; frame 10 is queued once it stopped waiting, and so comes after it.
  std::optional<SendResult> waited;
  auto waiting = h.rt->spawn([](std::shared_ptr<NoiseSocket> s, std::optional<SendResult>& out) -> Task<void> {
    auto c = co_await s->send_frame(frame_of(3, 9));
    if (c) out = co_await NoiseSocket::await_send_result(std::move(*c));
  }(h.socket, waited));
  h.rt->run_until_idle();
  EXPECT_FALSE(waiting.finished());
  EXPECT_FALSE(h.socket->try_send_frame(frame_of(3, 10)).has_value()) << "still full";
  while (!waiting.finished() && h.rt->advance_to_next_timer()) {
    h.rt->run_until_idle();
    if (auto c = h.socket->try_send_frame(frame_of(3, 10)); c && *c) {
      cs.push_back(std::move(**c));
      break;
    }
  }
  h.drain();
  EXPECT_EQ(h.transport->first_bytes(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->has_value());
  ASSERT_EQ(cs.size(), 10u);
  for (auto& c : cs) {
    auto v = NoiseSocket::try_send_result(c);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->has_value());
    // A spent completion reads as one without a verdict to give.
    auto again = NoiseSocket::try_send_result(c);
    ASSERT_TRUE(again.has_value());
    ASSERT_FALSE(again->has_value());
    EXPECT_EQ(again->error().kind(), EncryptSendErrorKind::ChannelClosed);
  }
}

// A send cancelled while it waits for room sends nothing and leaves no gap: the frames around it keep
// consecutive counters, and those queued after it still go.
TEST(NoiseSocketTest, SendCancelledWhileWaitingForRoomLeavesNoTrace) {
  PacedHarness h;
  std::vector<Completion> cs = h.fill_behind_a_write();
  bool queued = false;
  auto waiting = h.rt->spawn([](std::shared_ptr<NoiseSocket> s, bool& out) -> Task<void> {
    out = (co_await s->send_frame(frame_of(3, 99))).has_value();
  }(h.socket, queued));
  h.rt->run_until_idle();
  ASSERT_FALSE(waiting.finished());
  waiting.abort();
  h.rt->run_until_idle();
  EXPECT_FALSE(queued);
  h.drain();
  cs.push_back(h.queue(9));
  h.drain();
  EXPECT_EQ(h.transport->first_bytes(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  expect_all_succeeded(cs);
}

// A sender task that emptied a full queue and gave its submitters a turn still ends once the socket is
// dropped, after writing everything queued (the waiting send included).
TEST(NoiseSocketTest, DroppedSocketAfterAFullQueueWritesEverythingAndEnds) {
  PacedHarness h;
  std::vector<Completion> cs = h.fill_behind_a_write();
  auto waiting = h.rt->spawn([](std::shared_ptr<NoiseSocket> s) -> Task<void> {
    auto c = co_await s->send_frame(frame_of(3, 9));
    EXPECT_TRUE(c.has_value());
  }(h.socket));
  h.rt->run_until_idle();
  h.socket.reset();
  h.drain();
  EXPECT_TRUE(waiting.finished());
  EXPECT_EQ(h.transport->first_bytes(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(h.transport.use_count(), 1) << "the sender task has ended and let the transport go";
  expect_all_succeeded(cs);
}

// Sends a frame and waits for its verdict.
Task<void> send_and_wait(std::shared_ptr<NoiseSocket> s, base::Bytes frame, std::optional<SendResult>& out) {
  auto c = co_await s->send_frame(std::move(frame));
  if (c) out = co_await NoiseSocket::await_send_result(std::move(*c));
}

// The send first in line for room is cancelled: the one behind it takes its place, and no counter is
// skipped.
TEST(NoiseSocketTest, CancelledFirstWaiterPassesItsTurnOn) {
  PacedHarness h;
  std::vector<Completion> cs = h.fill_behind_a_write();
  std::optional<SendResult> first_result, second_result;
  auto first = h.rt->spawn(send_and_wait(h.socket, frame_of(3, 99), first_result));
  auto second = h.rt->spawn(send_and_wait(h.socket, frame_of(3, 9), second_result));
  h.rt->run_until_idle();
  ASSERT_FALSE(first.finished());
  first.abort();
  h.drain();
  EXPECT_FALSE(first_result.has_value());
  ASSERT_TRUE(second_result.has_value());
  EXPECT_TRUE(second_result->has_value());
  EXPECT_EQ(h.transport->first_bytes(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  expect_all_succeeded(cs);
}

// Frames queued behind a write, and a sender waiting for room behind them: when the write is done the
// task takes the queued frames, and what the waiting sender seals next joins that batch, up to 16 frames;
// the rest start the next one. Order and every frame's verdict stay, whether the grown batch is written
// or its write fails (its frames share the one failure, the frames behind it read Poisoned).
TEST(NoiseSocketTest, BatchGrownBehindAWriteKeepsOrderAndVerdicts) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "grown batch's write fails" : "written");
    PacedHarness h;
    std::vector<Completion> cs = h.fill_behind_a_write();
    // Frames 9..20, each waiting for room when it must.
    std::vector<SendResult> waited;
    auto waiting = h.rt->spawn([](std::shared_ptr<NoiseSocket> s, std::vector<SendResult>& out) -> Task<void> {
      std::vector<Completion> mine;
      for (uint8_t i = 9; i <= 20; ++i) {
        auto c = co_await s->send_frame(frame_of(3, i));
        if (c) mine.push_back(std::move(*c));
      }
      for (auto& c : mine) out.push_back(co_await NoiseSocket::await_send_result(std::move(c)));
    }(h.socket, waited));
    h.rt->run_until_idle();
    ASSERT_FALSE(waiting.finished());
    ASSERT_TRUE(h.rt->advance_to_next_timer());  // frame 0 is written; the next write starts
    h.rt->run_until_idle();
    h.transport->fail = fail;
    h.drain();
    ASSERT_TRUE(waiting.finished());
    ASSERT_EQ(waited.size(), 12u);
    std::vector<SendResult> verdicts;
    for (auto& c : cs) verdicts.push_back(NoiseSocket::try_send_result(c).value_or(SendResult{}));
    for (auto& v : waited) verdicts.push_back(std::move(v));
    ASSERT_EQ(verdicts.size(), 21u);
    if (!fail) {
      for (auto& v : verdicts) EXPECT_TRUE(v.has_value());
      ASSERT_EQ(h.transport->messages.size(), 3u);
      std::vector<size_t> sizes;
      uint32_t counter = 0;
      for (auto& m : h.transport->messages) sizes.push_back(open_message(m, counter).size());
      EXPECT_EQ(sizes, (std::vector<size_t>{1, 16, 4}));
      std::vector<uint8_t> order;
      for (uint8_t i = 0; i <= 20; ++i) order.push_back(i);
      EXPECT_EQ(h.transport->first_bytes(), order);
      continue;
    }
    EXPECT_EQ(h.transport->attempts, 2) << "nothing is written after the failed write";
    ASSERT_TRUE(verdicts[0].has_value());
    using K = EncryptSendErrorKind;
    for (size_t i = 1; i <= 20; ++i) {
      ASSERT_FALSE(verdicts[i].has_value()) << i;
      EXPECT_EQ(verdicts[i].error().kind(), i <= 16 ? K::Transport : K::Poisoned) << i;
    }
    EXPECT_EQ(verdicts[1].error().error.get(), verdicts[16].error().error.get()) << "one shared failure";
  }
}

// Frames sealed while a write is out are not written when that write fails: they read Poisoned, their
// observers hear nothing and are let go, and nothing more reaches the transport.
TEST(NoiseSocketTest, FramesSealedBehindAFailedWriteArePoisoned) {
  struct Counting final : SendObserver {
    int calls = 0;
    void on_write_started() override { ++calls; }
    void on_written() override { ++calls; }
  };
  PacedHarness h;
  h.transport->fail = true;
  std::vector<Completion> cs;
  cs.push_back(h.queue(0));
  h.rt->run_until_idle();  // frame 0 is being written
  auto observer = std::make_shared<Counting>();
  for (uint8_t i = 1; i <= 3; ++i) {
    auto c = h.socket->try_send_frame(frame_of(3, i), std::shared_ptr<SendObserver>(observer));
    ASSERT_TRUE(c.has_value() && c->has_value());
    cs.push_back(std::move(**c));
  }
  h.drain();
  using K = EncryptSendErrorKind;
  std::vector<K> kinds;
  for (auto& c : cs) {
    auto v = NoiseSocket::try_send_result(c);
    ASSERT_TRUE(v.has_value());
    ASSERT_FALSE(v->has_value());
    kinds.push_back(v->error().kind());
  }
  EXPECT_EQ(kinds, (std::vector<K>{K::Transport, K::Poisoned, K::Poisoned, K::Poisoned}));
  EXPECT_EQ(observer->calls, 0);
  EXPECT_EQ(observer.use_count(), 1);
  std::optional<SendResult> later;
  h.rt->spawn_detached(send_and_wait(h.socket, frame_of(3, 4), later));
  h.drain();
  ASSERT_TRUE(later.has_value());
  ASSERT_FALSE(later->has_value());
  EXPECT_EQ(later->error().kind(), K::Poisoned);
  EXPECT_EQ(h.transport->attempts, 1);
}

// Holds blocking jobs until the test lets them run, so that a frame sealed off the task can be caught
// half-way.
class GatedRuntime final : public runtime::Runtime {
 public:
  Task<void> yield_now() override { return inner->yield_now(); }
  runtime::TaskHandle spawn(Task<void> task) override { return inner->spawn(std::move(task)); }
  void spawn_detached(Task<void> task) override { inner->spawn_detached(std::move(task)); }
  Task<void> sleep(runtime::Duration d) override { return inner->sleep(d); }
  Task<void> spawn_blocking(runtime::BlockingJob job) override {
    held.push_back(std::move(job));
    return wait_for_release();
  }
  std::uint32_t yield_interval() const override { return inner->yield_interval(); }
  runtime::TimePoint now() const override { return inner->now(); }
  boost::asio::any_io_executor executor() override { return inner->executor(); }
  void release() {
    auto jobs = std::move(held);
    held.clear();
    for (auto& job : jobs) job();
    released_.notify_all();
  }
  std::shared_ptr<runtime::TestRuntime> inner = std::make_shared<runtime::TestRuntime>();
  std::vector<runtime::BlockingJob> held;

 private:
  Task<void> wait_for_release() {
    auto listener = released_.listen();
    co_await listener.wait();
  }
  runtime::Event released_;
};

// A frame over 16 KiB is sealed on the blocking pool by its own sender, who keeps its turn meanwhile:
// later sends wait, even those that would not suspend. Cancelled half-way, it sends nothing, and the
// sends behind it still wait until the job is done with the cipher, then take the counter it left.
TEST(NoiseSocketTest, FrameSealedOffTheTaskKeepsItsTurn) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled while sealed" : "sealed");
    auto rt = std::make_shared<GatedRuntime>();
    auto transport = std::make_shared<RecordingTransport>();
    auto socket = NoiseSocket::create(rt, transport, GcmCipher(kWrite), GcmCipher(kRead));
    std::optional<SendResult> large_result, small_result;
    auto large = rt->spawn(send_and_wait(socket, frame_of(20000, 1), large_result));
    rt->inner->run_until_idle();
    ASSERT_EQ(rt->held.size(), 1u) << "the large frame is being sealed";
    EXPECT_FALSE(socket->try_send_frame(frame_of(3, 2)).has_value()) << "nothing passes it";
    auto small = rt->spawn(send_and_wait(socket, frame_of(3, 2), small_result));
    if (cancel) large.abort();
    rt->inner->run_until_idle();
    EXPECT_TRUE(transport->messages().empty());
    EXPECT_FALSE(small.finished());
    rt->release();
    rt->inner->run_until_idle();
    ASSERT_TRUE(small_result.has_value());
    EXPECT_TRUE(small_result->has_value());
    EXPECT_EQ(large_result.has_value(), !cancel);
    std::vector<Bytes> wire;
    uint32_t counter = 0;
    for (auto& m : transport->messages())
      for (auto& f : open_message(m, counter)) wire.push_back(std::move(f));
    const std::vector<Bytes> expected =
        cancel ? std::vector<Bytes>{Bytes(3, 2)} : std::vector<Bytes>{Bytes(20000, 1), Bytes(3, 2)};
    EXPECT_EQ(wire, expected);
    socket.reset();
    rt->inner->run_until_idle();
  }
}

// When the sender task is torn down with a frame still in flight, its completion reads ChannelClosed.
TEST(NoiseSocketTest, CompletionOfATornDownSenderReadsChannelClosed) {
  std::optional<Completion> pending;
  {
    auto rt = std::make_shared<runtime::TestRuntime>();
    auto transport = std::make_shared<SlowTransport>(*rt);
    auto socket = NoiseSocket::create(rt, transport, GcmCipher(kWrite), GcmCipher(kRead));
    auto c = rt->run(socket->send_frame(frame_of(3, 1)));
    ASSERT_TRUE(c.has_value() && c->has_value());
    pending.emplace(std::move(**c));
    rt->run_until_idle();  // the write is under way and waits for the clock
    socket.reset();
  }  // the runtime goes, and the sender task with it
  runtime::TestRuntime other;
  auto r = other.run(NoiseSocket::await_send_result(std::move(*pending)));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind(), EncryptSendErrorKind::ChannelClosed);
  EXPECT_EQ(r->error().detail(), "sender task channel closed unexpectedly");
}

// Thousands of frames from concurrent senders on the threaded runtime: every frame arrives once, in
// counter order, batches respect their limits, and received frames decrypt in order.
TEST(NoiseSocketTest, LoadInBothDirections) {
  auto rt = runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  ASSERT_TRUE(rt.has_value());
  auto transport = std::make_shared<RecordingTransport>();
  auto socket = NoiseSocket::create(*rt, transport, GcmCipher(kWrite), GcmCipher(kRead));
  constexpr int kTasks = 4, kPerTask = 750;
  auto producer = [](std::shared_ptr<NoiseSocket> s, int id) -> Task<int> {
    std::mt19937 rng(static_cast<unsigned>(id));
    std::vector<Completion> cs;
    for (int i = 0; i < kPerTask; ++i) {
      const size_t n = rng() % 50 == 0 ? 16385 + rng() % 30000 : 1 + rng() % 400;
      Bytes b(n);
      b[0] = static_cast<uint8_t>(id);
      auto c = co_await s->send_frame(base::Bytes::from_vector(std::move(b)));
      if (c) cs.push_back(std::move(*c));
    }
    int ok = 0;
    for (auto& c : cs) ok += (co_await NoiseSocket::await_send_result(std::move(c))).has_value();
    co_return ok;
  };
  std::vector<std::thread> threads;
  std::atomic<int> total{0};
  for (int id = 0; id < kTasks; ++id)
    threads.emplace_back([&, id] { total += (*rt)->block_on(producer(socket, id)).value_or(0); });
  // Meanwhile the read side takes frames in order.
  for (uint32_t i = 0; i < 3000; ++i) {
    auto plain = socket->decrypt_frame(base::Bytes::from_vector(t::gcm_seal(kRead, i, Bytes(1 + i % 300, 5))));
    ASSERT_TRUE(plain.has_value()) << i;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total.load(), kTasks * kPerTask);
  uint32_t counter = 0;
  size_t frames = 0;
  for (auto& m : transport->messages()) {
    auto got = open_message(m, counter);
    EXPECT_LE(got.size(), kBatchFrames);
    if (got.size() > 1) {
      EXPECT_LE(m.size(), kBatchBytes);
    }
    frames += got.size();
  }
  EXPECT_EQ(frames, size_t{kTasks * kPerTask});
  socket.reset();
  (*rt)->shutdown();
}

}  // namespace
}  // namespace zadazi::socket
