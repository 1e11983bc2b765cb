// The bot delivery task never keeps the client alive and lets go of what it captured when its loop ends;
// the detached message-secret flush writes even after the buffer's owner has gone.
#include "internal/spawned_bodies.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/test_runtime.h>

namespace orvalis::client {
namespace {

using zadazi::runtime::Task;

struct Loop {
  zadazi::runtime::Event stop;
  bool saw_client_gone = false;
  bool ended = false;
};

Task<void> delivery_loop(Loop* loop, std::weak_ptr<Client> client) {
  auto listener = loop->stop.listen();
  co_await listener.wait();
  loop->saw_client_gone = client.expired();
  loop->ended = true;
}

TEST(SpawnedBodiesTest, BotDeliveryHoldsTheClientWeaklyAndReleasesItsCapturesAtTheEnd) {
  zadazi::runtime::TestRuntime rt;
  // Any owner stands in for the client here: only its lifetime is observed.
  auto owner = std::make_shared<int>(1);
  std::shared_ptr<Client> client(owner, reinterpret_cast<Client*>(owner.get()));
  auto facade_part = std::make_shared<int>(2);
  Loop loop;
  spawn_bot_event_delivery(rt, BotDelivery{client, {facade_part, nullptr}, [&loop](std::weak_ptr<Client> c) {
                                             return delivery_loop(&loop, std::move(c));
                                           }});
  rt.run_until_idle();
  EXPECT_EQ(facade_part.use_count(), 2);  // captured while the loop runs
  std::weak_ptr<Client> watch = client;
  client.reset();
  owner.reset();
  EXPECT_TRUE(watch.expired());  // the task did not keep it
  loop.stop.notify_all();
  rt.run_until_idle();
  EXPECT_TRUE(loop.ended);
  EXPECT_TRUE(loop.saw_client_gone);
  EXPECT_EQ(facade_part.use_count(), 1);
}

class Buffer final : public MessageSecretFlush {
 public:
  explicit Buffer(std::vector<std::string>* store) : store_(store) {}
  std::vector<std::string> pending{"secret-1", "secret-2"};
  zadazi::runtime::Event write_done;
  Task<std::expected<void, std::string>> flush() override {
    auto listener = write_done.listen();
    co_await listener.wait();  // the write takes a while
    for (auto& s : pending) store_->push_back(std::move(s));
    pending.clear();
    co_return std::expected<void, std::string>{};
  }

 private:
  std::vector<std::string>* store_;
};

TEST(SpawnedBodiesTest, ADetachedFlushWritesAfterTheBufferOwnerHasGone) {
  zadazi::runtime::TestRuntime rt;
  std::vector<std::string> stored;
  auto buffer = std::make_shared<Buffer>(&stored);
  std::weak_ptr<Buffer> watch = buffer;
  flush_detached(rt, buffer);
  rt.run_until_idle();
  auto* raw = buffer.get();
  buffer.reset();  // the owner goes; the flush still holds the buffer
  ASSERT_FALSE(watch.expired());
  raw->write_done.notify_all();
  rt.run_until_idle();
  EXPECT_EQ(stored, (std::vector<std::string>{"secret-1", "secret-2"}));
  EXPECT_TRUE(watch.expired());  // released when the flush ended
}

}  // namespace
}  // namespace orvalis::client
