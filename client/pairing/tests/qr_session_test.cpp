// The QR session on the virtual clock: reference times, re-announcement with the time left, the end of
// the list with and without a pairing code outstanding, and every quiet end.
#include "orvalis/pair/qr_session.h"

#include <gtest/gtest.h>
#include <orvalis/core/event_bus.h>
#include <zadazi/runtime/test_runtime.h>

#include <chrono>

namespace orvalis::pair {
namespace {

using namespace std::chrono_literals;
using zadazi::runtime::TestRuntime;

class FakeClient : public QrSessionHost {
 public:
  explicit FakeClient(TestRuntime& rt) : rt_(rt) {
    auto d = std::make_shared<persistence::DeviceRecord>();
    d->row = persistence::new_device(0);
    device_ = d;
  }
  std::shared_ptr<const persistence::DeviceRecord> device_snapshot() const override { return device_; }
  bool logged_in() const override { return logged_in_; }
  PairCodeView pair_code_view() const override { return view_; }
  void publish(PairingEvent e) override { events.push_back({rt_.now(), std::move(e)}); }
  Task<std::string> disconnect() override {
    ++disconnects;
    co_return std::string("disconnected");
  }

  struct Seen {
    zadazi::runtime::TimePoint at;
    PairingEvent event;
  };
  std::vector<Seen> events;
  int disconnects = 0;
  bool logged_in_ = false;
  PairCodeView view_;
  std::shared_ptr<const persistence::DeviceRecord> device_;

 private:
  TestRuntime& rt_;
};

struct Session {
  TestRuntime rt;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(rt);
  std::shared_ptr<persistence::ShutdownSignal> shutdown = std::make_shared<persistence::ShutdownSignal>();
  std::optional<QrSenders> senders;
  zadazi::runtime::TaskHandle task;

  void start(std::vector<std::string> refs) {
    auto [tx, session] = make_qr_session(std::move(refs));
    session.shutdown = shutdown;
    session.runtime = &rt;
    session.client = client;
    senders = std::move(tx);  // replacing the senders closes an earlier session's channels
    task = rt.spawn(run_qr_code_pairing(std::move(session)));
    rt.run_until_idle();
  }
  // The QR events as (seconds since start, reference, whole seconds left).
  std::vector<std::tuple<long, std::string, long>> codes() const {
    std::vector<std::tuple<long, std::string, long>> out;
    for (const auto& s : client->events) {
      if (auto* q = std::get_if<QrCodeEvent>(&s.event)) {
        const long left =
            q->timeout
                ? static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(*q->timeout + 999ms).count())
                : -1;
        out.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(s.at).count(),
                         q->code.substr(0, q->code.find(',')), left);
      }
    }
    return out;
  }
  std::vector<QrCodesExpiredEvent> expiries() const {
    std::vector<QrCodesExpiredEvent> out;
    for (const auto& s : client->events)
      if (auto* e = std::get_if<QrCodesExpiredEvent>(&s.event)) out.push_back(*e);
    return out;
  }
};

using Codes = std::vector<std::tuple<long, std::string, long>>;

TEST(QrSessionTest, ReferencesGetSixtyThenTwentySecondsAndTheListEndsInADisconnect) {
  Session r;
  r.start({"r1", "r2", "r3"});
  r.rt.advance(59s);
  EXPECT_EQ(r.codes(), (Codes{{0, "r1", 60}}));
  r.rt.advance(200s);
  EXPECT_EQ(r.codes(), (Codes{{0, "r1", 60}, {60, "r2", 20}, {80, "r3", 20}}));
  ASSERT_EQ(r.expiries().size(), 1u);
  EXPECT_TRUE(r.expiries()[0].disconnecting);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r.client->events.back().at).count(), 100);
  EXPECT_EQ(r.client->disconnects, 1);
  EXPECT_TRUE(r.task.finished());
}

TEST(QrSessionTest, ReEmitAnnouncesTheSameReferenceWithItsTimeLeft) {
  Session r;
  r.start({"r1", "r2", "r3"});
  r.rt.advance(75s);  // 15 s into the second reference
  ASSERT_TRUE(r.senders->re_emit.try_send(Signal{}).has_value());
  r.rt.run_until_idle();
  r.rt.advance(5s);
  EXPECT_EQ(r.codes(), (Codes{{0, "r1", 60}, {60, "r2", 20}, {75, "r2", 5}, {80, "r3", 20}}));
}

TEST(QrSessionTest, AnnouncementReadsTheCurrentKeys) {
  Session r;
  r.start({"r1"});
  auto changed = std::make_shared<persistence::DeviceRecord>(*r.client->device_);
  changed->row = persistence::new_device(0);
  r.client->device_ = changed;
  ASSERT_TRUE(r.senders->re_emit.try_send(Signal{}).has_value());
  r.rt.run_until_idle();
  ASSERT_EQ(r.client->events.size(), 2u);
  const auto& first = std::get<QrCodeEvent>(r.client->events[0].event).code;
  const auto& second = std::get<QrCodeEvent>(r.client->events[1].event).code;
  EXPECT_NE(first, second);
  EXPECT_EQ(first.substr(0, 3), "r1,");
  EXPECT_EQ(second.substr(0, 3), "r1,");
  EXPECT_EQ(std::count(second.begin(), second.end(), ','), 4);
}

TEST(QrSessionTest, EmptyListGoesStraightToTheExpiry) {
  Session r;
  r.start({});
  EXPECT_TRUE(r.codes().empty());
  ASSERT_EQ(r.expiries().size(), 1u);
  EXPECT_EQ(r.client->disconnects, 1);
}

TEST(QrSessionTest, OutstandingPairCodeKeepsTheClientConnected) {
  struct Case {
    const char* name;
    PairCodeView view;
    bool outstanding;
  };
  // The list of one reference ends at 60 s.
  const Case cases[] = {
      {"request in flight", {PairCodeView::State::Requested, 100s, 0}, true},
      {"request past its deadline", {PairCodeView::State::Requested, 59s, 0}, false},
      {"request due exactly now", {PairCodeView::State::Requested, 60s, 0}, true},
      {"waiting code", {PairCodeView::State::Waiting, 180s, 0}, true},
      {"expired code with an attempt", {PairCodeView::State::Waiting, 10s, 1}, true},
      {"expired code", {PairCodeView::State::Waiting, 10s, 0}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session r;
    r.client->view_ = c.view;
    r.start({"r1"});
    r.rt.advance(61s);
    ASSERT_EQ(r.expiries().size(), 1u);
    EXPECT_EQ(r.expiries()[0].disconnecting, !c.outstanding);
    EXPECT_EQ(r.client->disconnects, c.outstanding ? 0 : 1);
  }
}

TEST(QrSessionTest, QuietEnds) {
  enum class How { NewerList, StopMessage, Shutdown, ConnectionClosed, ClientGone, LoggedIn };
  for (How how :
       {How::NewerList, How::StopMessage, How::Shutdown, How::ConnectionClosed, How::ClientGone, How::LoggedIn}) {
    SCOPED_TRACE(static_cast<int>(how));
    Session r;
    auto connection = std::make_shared<persistence::ShutdownSignal>();
    {
      auto [tx, session] = make_qr_session({"a1", "a2"});
      session.shutdown = r.shutdown;
      session.connection = connection;
      session.runtime = &r.rt;
      session.client = r.client;
      r.senders = std::move(tx);
      r.task = r.rt.spawn(run_qr_code_pairing(std::move(session)));
    }
    r.rt.run_until_idle();
    r.rt.advance(10s);
    switch (how) {
      case How::NewerList:
        r.start({"b1"});
        break;
      case How::StopMessage:
        ASSERT_TRUE(r.senders->stop.try_send(Signal{}).has_value());
        break;
      case How::Shutdown:
        r.shutdown->begin();
        break;
      case How::ConnectionClosed:
        connection->begin();
        break;
      case How::ClientGone:
        break;
      case How::LoggedIn:
        r.client->logged_in_ = true;
        break;
    }
    std::weak_ptr<FakeClient> weak = r.client;
    auto keep = r.client;
    if (how == How::ClientGone) {
      r.client.reset();
      keep.reset();
    }
    r.rt.advance(200s);
    if (how == How::ClientGone) {
      EXPECT_TRUE(weak.expired());
      EXPECT_TRUE(r.task.finished());
      continue;
    }
    auto codes = r.codes();
    // The first session announced a1 only (and a2 too when only the login showed later).
    std::size_t from_first = 0;
    for (const auto& c : codes) from_first += std::get<1>(c)[0] == 'a';
    EXPECT_EQ(from_first, 1u);
    if (how == How::NewerList) {
      // Only the newer session reaches the expiry.
      ASSERT_EQ(r.expiries().size(), 1u);
      EXPECT_EQ(r.client->disconnects, 1);
    } else {
      EXPECT_TRUE(r.expiries().empty());
      EXPECT_EQ(r.client->disconnects, 0);
      EXPECT_TRUE(r.task.finished());
    }
  }
}

}  // namespace
}  // namespace orvalis::pair

namespace orvalis::pair {
namespace {

// The session's announcements reach a subscriber of the client's bus under their own event types.
TEST(PairingEventsTest, ReachTheBusUnderTheirTypes) {
  struct Collect : client::EventHandler {
    std::vector<std::shared_ptr<const client::ClientEvent>> seen;
    void handle_event(const std::shared_ptr<const client::ClientEvent>& e) override { seen.push_back(e); }
  };
  auto bus = std::make_shared<client::EventBus>();
  auto collect = std::make_shared<Collect>();
  auto sub = bus->subscribe_handle(client::EventMask::of({client::EventType::QrCode, client::EventType::QrCodesExpired,
                                                          client::EventType::PairCodeFailed}),
                                   collect);
  bus->dispatch(to_client_event(QrCodeEvent{"r1,a,b,c,9", std::chrono::seconds(60)}));
  bus->dispatch(to_client_event(QrCodesExpiredEvent{true}));
  bus->dispatch(to_client_event(
      PairCodeFailedEvent{"refused", client::IqErrorKind{client::IqErrorKind::Code::RateOverlimit}, 30}));
  ASSERT_EQ(collect->seen.size(), 3u);
  EXPECT_EQ(collect->seen[0]->type, client::EventType::QrCode);
  ASSERT_NE(collect->seen[0]->get<QrCodeEvent>(), nullptr);
  EXPECT_EQ(collect->seen[0]->get<QrCodeEvent>()->code, "r1,a,b,c,9");
  EXPECT_EQ(collect->seen[1]->type, client::EventType::QrCodesExpired);
  EXPECT_TRUE(collect->seen[1]->get<QrCodesExpiredEvent>()->disconnecting);
  EXPECT_EQ(collect->seen[2]->type, client::EventType::PairCodeFailed);
  EXPECT_EQ(collect->seen[2]->get<PairCodeFailedEvent>()->backoff, 30u);
}

}  // namespace
}  // namespace orvalis::pair
