#include "tandrel/thread/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <future>
#include <thread>

namespace {

struct Seen {
  std::string label;
  std::string os_name;
  std::size_t stack = 0;
};

Seen look_around() {
  Seen s;
  s.label = tandrel::thread::current_label();
  std::array<char, 32> buf{};
  pthread_getname_np(pthread_self(), buf.data(), buf.size());
  s.os_name = buf.data();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &s.stack);
    pthread_attr_destroy(&attr);
  }
  return s;
}

TEST(Thread, ServiceThreadsCarryTheirWholeNameAndA2MiBStack) {
  std::promise<Seen> seen;
  auto started = tandrel::thread::spawn_detached("tandrel-instance", [&seen] { seen.set_value(look_around()); });
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const Seen s = seen.get_future().get();
  EXPECT_EQ(s.label, "tandrel-instance");
  EXPECT_EQ(s.os_name, "tandrel-instanc");  // the system keeps 15 bytes
  EXPECT_EQ(s.stack, tandrel::thread::kStackSize);
}

TEST(Thread, LabelsOfTheMainAndOfUnnamedThreads) {
  // The test runner's main thread is the process's first one.
  EXPECT_EQ(tandrel::thread::current_label(), "main");
  std::string plain;
  std::thread([&plain] { plain = tandrel::thread::current_label(); }).join();
  EXPECT_EQ(plain, "unnamed");
  std::string renamed;
  std::thread([&renamed] {
    pthread_setname_np(pthread_self(), "other-lib");
    renamed = tandrel::thread::current_label();
  }).join();
  EXPECT_EQ(renamed, "other-lib");
}

}  // namespace
