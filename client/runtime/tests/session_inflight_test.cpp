#include "orvalis/runtime_impl/session_inflight.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include <optional>

namespace orvalis::runtime_impl {
namespace {

namespace rt = zadazi::runtime;

std::vector<std::string> keys(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

TEST(SessionInflight, OneOwnerPerKeyTheRestWait) {
  auto registry = std::make_shared<SessionInflight>();
  const auto first_keys = keys({"a.0", "b.0", "a.0"});
  auto first = registry->claim(first_keys);
  EXPECT_EQ(first.owned(), (std::vector<std::size_t>{0, 1}));
  ASSERT_EQ(first.waiting().size(), 1u);  // its own duplicate waits, it is never owned twice
  EXPECT_EQ(first.waiting()[0].position, 2u);

  const auto second_keys = keys({"b.0", "c.0"});
  auto second = registry->claim(second_keys);
  EXPECT_EQ(second.owned(), (std::vector<std::size_t>{1}));
  ASSERT_EQ(second.waiting().size(), 1u);
  EXPECT_EQ(second.waiting()[0].position, 0u);
  EXPECT_EQ(registry->size(), 3u);
}

TEST(SessionInflight, WaitersSeeWhetherTheOwnerSucceeded) {
  struct Case {
    const char* name;
    bool complete_a;
    bool complete_b;
    std::vector<std::size_t> abandoned;
  };
  const Case cases[] = {
      {"both completed", true, true, {}},
      {"one released", true, false, {1}},
      {"both released", false, false, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::TestRuntime runtime;
    auto registry = std::make_shared<SessionInflight>();
    const auto owner_keys = keys({"a.0", "b.0"});
    std::optional<SessionInflight::Claim> owner(registry->claim(owner_keys));
    auto waiter = registry->claim(owner_keys);
    ASSERT_TRUE(waiter.owned().empty());
    std::optional<std::vector<std::size_t>> abandoned;
    runtime.spawn_detached([](std::vector<SessionInflight::Waiting> w, auto& out) -> rt::Task<void> {
      out = co_await SessionInflight::wait(std::move(w));
    }(std::move(waiter.waiting()), abandoned));
    runtime.run_until_idle();
    EXPECT_FALSE(abandoned);  // nothing resolved yet

    std::vector<std::size_t> done;
    if (c.complete_a) done.push_back(0);
    if (c.complete_b) done.push_back(1);
    owner->complete(done);
    owner.reset();  // dropping the claim releases the rest
    runtime.run_until_idle();
    ASSERT_TRUE(abandoned);
    EXPECT_EQ(*abandoned, c.abandoned);
    EXPECT_EQ(registry->size(), 0u);
  }
}

TEST(SessionInflight, AResolvedKeyCanBeClaimedAfreshAndANewerEntrySurvivesAStaleRelease) {
  auto registry = std::make_shared<SessionInflight>();
  const auto one = keys({"a.0"});
  auto first = registry->claim(one);
  first.complete(first.owned());
  first.complete(first.owned());  // resolving twice changes nothing
  auto second = registry->claim(one);
  EXPECT_EQ(second.owned(), (std::vector<std::size_t>{0}));
  first.release();  // the first claim holds nothing any more: the second entry stays
  EXPECT_EQ(registry->size(), 1u);
  SessionInflight::Claim moved(std::move(second));
  EXPECT_EQ(registry->size(), 1u);
  moved.release();
  EXPECT_EQ(registry->size(), 0u);
}

}  // namespace
}  // namespace orvalis::runtime_impl
