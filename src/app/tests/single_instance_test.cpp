#include "velmora/app/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

namespace velmora::app::single_instance {
namespace {
namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    run_ = fs::path(tmpl) / "run";
  }
  void TearDown() override { fs::remove_all(run_.parent_path()); }
  fs::path run_;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsRequestToThePrimary) {
  std::atomic<int> wakes = 0;
  auto first = acquire(
      run_, [&] { ++wakes; }, "show");
  ASSERT_TRUE(std::holds_alternative<Primary>(first));
  auto& primary = std::get<Primary>(first);
  ASSERT_TRUE(primary.lock.has_value());

  EXPECT_TRUE(std::holds_alternative<HandedOff>(acquire(
      run_, [] {}, "ping")));
  EXPECT_TRUE(std::holds_alternative<HandedOff>(acquire(
      run_, [] {}, "open 491512345678@s.whatsapp.net\tHi")));
  EXPECT_EQ(send_command(run_, "reload-themes").kind, CommandOutcome::Kind::Done);
  // A request the primary does not know is declined; a plain "show" then still comes through.
  EXPECT_TRUE(std::holds_alternative<TooOld>(acquire(
      run_, [] {}, "open 123@s.whatsapp.net")));

  const auto requests = primary.queue->take_all();
  const std::vector<InstanceRequest> expected = {Ping{}, OpenChat{{"491512345678@s.whatsapp.net", "Hi"}},
                                                 ReloadThemes{}, Show{}};
  EXPECT_EQ(requests, expected);
  EXPECT_EQ(wakes.load(), 4);
}

TEST_F(SingleInstanceTest, CommandsWithNoCopyRunningFindNothing) {
  EXPECT_EQ(send_command(run_, "quit").kind, CommandOutcome::Kind::NotRunning);
  EXPECT_EQ(send_command(run_, "reload-themes").kind, CommandOutcome::Kind::NotRunning);
}

}  // namespace
}  // namespace velmora::app::single_instance
