#include "tandrel/file/writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "platform/log/testing.h"
#include "velmora_test/temp_dir.h"

namespace tandrel::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;
using velmora_test::TempDir;
constexpr auto read = velmora_test::read_file;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Holds the writer thread inside the failure callback of a job that cannot be written, until released.
class Gate {
 public:
  void submit_to(Writer& writer, const fs::path& unwritable) {
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> in = entered->get_future();
    writer.submit(unwritable, bytes("never"), [entered, out = released_] {
      entered->set_value();
      out.wait();
    });
    in.wait();
  }
  void release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(Writer, SamePathMatchesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/data/settings.json", "/data//settings.json", true},
      {"/data/./settings.json", "/data/settings.json", true},
      {"/data/settings.json/", "/data/settings.json", true},
      {"/data/Settings.json", "/data/settings.json", false},
      {"data/settings.json", "/data/settings.json", false},
      {"./settings.json", "settings.json", false},
      {"/data/../settings.json", "/settings.json", false},
      // A backslash is part of a file name here, not a separator.
      {"/data\\settings.json", "/data/settings.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_target(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Writer, QueuedWritesOfOnePathMergeIntoTheNewestAtTheFirstPlace) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "a file, so nothing can be created below it";
  Writer writer = Writer::start();
  ASSERT_TRUE(writer.running());
  Gate gate;
  gate.submit_to(writer, dir / "blocker" / "x");

  int replaced_failures = 0;
  writer.submit(dir / "settings.json", bytes("one"), [&] { ++replaced_failures; });
  // Checks, when the writer reaches it, that the merged settings write came first.
  std::string seen_first;
  writer.submit(dir / "blocker" / "later", bytes("x"), [&] { seen_first = read(dir / "settings.json"); });
  writer.submit(dir / "./settings.json", bytes("two"), [&] { ++replaced_failures; });
  writer.submit(dir / "settings.json", bytes("three"));
  gate.release();
  ASSERT_TRUE(writer.flush(10s));
  EXPECT_EQ(read(dir / "settings.json"), "three");
  EXPECT_EQ(seen_first, "three");
  EXPECT_EQ(replaced_failures, 0);
}

TEST(Writer, ASubmitDuringTheWriteOfItsPathWritesAgainAfterIt) {
  TempDir dir;
  std::ofstream(dir / "accounts.json") << "in the way";  // a file where the folder should be
  Writer writer = Writer::start();
  Gate gate;
  gate.submit_to(writer, dir / "accounts.json" / "roster.json");
  // That job is being handled now; this one is queued behind it, not merged into it.
  fs::remove(dir / "accounts.json");
  writer.submit(dir / "accounts.json" / "roster.json", bytes("second"));
  gate.release();
  ASSERT_TRUE(writer.flush(10s));
  EXPECT_EQ(read(dir / "accounts.json" / "roster.json"), "second");
}

TEST(Writer, AFailedWriteIsLoggedAndReportedOnce) {
  TempDir dir;
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  std::ofstream(dir / "settings.json") << "previous";
  fs::create_directories(dir / "occupied" / "child");
  Writer writer = Writer::start();
  std::atomic<int> failures = 0;
  writer.submit(dir / "occupied", bytes("cannot replace a folder"), [&] { ++failures; });
  writer.submit(dir / "settings.json", bytes("next"));
  ASSERT_TRUE(writer.flush(10s));
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(read(dir / "settings.json"), "next");
  const auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "tandrel_file::writer");
  EXPECT_TRUE(records[0].message.starts_with("could not write " + (dir / "occupied").string() + ": "))
      << records[0].message;
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

TEST(Writer, FlushReportsWritesStillPendingAtItsLimit) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "x";
  Writer writer = Writer::start();
  EXPECT_TRUE(writer.flush(0ns));  // nothing queued

  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  Gate gate;
  gate.submit_to(writer, dir / "blocker" / "x");
  writer.submit(dir / "queued.json", bytes("q"));
  EXPECT_FALSE(writer.flush(30ms));
  auto records = sink.take();
  ASSERT_EQ(records.size(), 2u);  // the failed job's warning comes before the flush's
  EXPECT_EQ(records[1].message, "2 file writes were still pending after 30 ms");
  gate.release();
  EXPECT_TRUE(writer.flush(10s));
  EXPECT_EQ(read(dir / "queued.json"), "q");
}

TEST(Writer, DroppingTheHandleStillWritesWhatIsQueued) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "x";
  {
    Writer writer = Writer::start();
    Gate gate;
    gate.submit_to(writer, dir / "blocker" / "x");
    for (int i = 0; i < 5; ++i) writer.submit(dir / ("f" + std::to_string(i)), bytes("v"));
    gate.release();
  }
  for (int i = 0; i < 500 && !fs::exists(dir / "f4"); ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read(dir / ("f" + std::to_string(i))), "v") << i;
}

TEST(Writer, ManySubmittersEachGetTheirLastContentWritten) {
  TempDir dir;
  Writer writer = Writer::start();
  constexpr int kThreads = 4, kFiles = 8, kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int f = 0; f < kFiles; ++f) {
          writer.submit(dir / ("t" + std::to_string(t) + "-" + std::to_string(f)), bytes("round " + std::to_string(r)));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(writer.flush(30s));
  for (int t = 0; t < kThreads; ++t) {
    for (int f = 0; f < kFiles; ++f) {
      EXPECT_EQ(read(dir / ("t" + std::to_string(t) + "-" + std::to_string(f))), "round 49");
    }
  }
}

}  // namespace
}  // namespace tandrel::file
