#include "tandrel/instance/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/log/testing.h"
#include "velmora_test/temp_dir.h"

namespace tandrel::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;
using velmora_test::TempDir;
constexpr auto read = velmora_test::read_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The running copy's side, in this process: what its handler was given and how often it woke the UI.
class RunningCopy {
 public:
  explicit RunningCopy(const fs::path& dir, std::chrono::milliseconds timeout = 3000ms)
      : config_{dir, "brellik:", timeout} {
    auto outcome = acquire(
        config_, "show",
        [this](std::string_view r) {
          const std::lock_guard lock(mutex_);
          seen_.emplace_back(r);
          return r != "decline";
        },
        [this] { ++wakes_; });
    auto* primary = std::get_if<Primary>(&outcome);
    if (primary != nullptr) lock_ = std::move(primary->lock);
  }
  bool guarded() const { return lock_.has_value(); }
  const Config& config() const { return config_; }
  std::vector<std::string> seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  int wakes() const { return wakes_.load(); }
  std::string key() const {
    const std::string text = read(config_.dir / "instance.key");
    return text.substr(text.find('\n') + 1, 64);
  }

 private:
  Config config_;
  std::optional<file::Fd> lock_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::atomic<int> wakes_ = 0;
};

// A hand-made client: sends `bytes`, ends its side unless told not to, and returns everything the other side sent back
// before closing.
std::string talk(const fs::path& dir, std::string_view bytes, bool close_write = true) {
  const file::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return "(refused)";
  timeval tv{5, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  static_cast<void>(::send(sock.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL));
  if (close_write) ::shutdown(sock.get(), SHUT_WR);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::recv(sock.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
  return got;
}

TEST(Instance, TheFirstLaunchListensInAPrivateFolder) {
  TempDir tmp;
  const fs::path dir = tmp / "run" / "velmora";
  RunningCopy copy(dir);
  ASSERT_TRUE(copy.guarded());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "instance.lock"), 0600u);
  EXPECT_EQ(mode_of(dir / "instance.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "instance.sock") & 0777, 0600u);
  EXPECT_THAT(read(dir / "instance.key"), ::testing::MatchesRegex("instance\\.sock\n[0-9a-f]{64}\n"));
  EXPECT_FALSE(fs::exists(dir / "instance.key.partial"));

  // A later launch finds the lock held and hands its request over.
  const auto outcome = send({dir, "brellik:", 3000ms}, "open 15551234567");
  ASSERT_TRUE(std::holds_alternative<Answered>(outcome));
  EXPECT_EQ(std::get<Answered>(outcome).text, "ok");
  EXPECT_EQ(copy.seen(), std::vector<std::string>{"open 15551234567"});
  EXPECT_EQ(copy.wakes(), 1);

  auto held = try_lock(dir);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(std::holds_alternative<HeldElsewhere>(*held));
}

TEST(Instance, AnOpenFolderIsClosedAndKeysDifferPerRun) {
  TempDir tmp;
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms(0777));
  {
    auto lock = try_lock(tmp / "run");
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(mode_of(tmp / "run"), 0700u);
  }
  const auto a = new_key(), b = new_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 64u);
}

TEST(Instance, TheListenerAnswersOnlyWellFormedRequestsWithTheKey) {
  TempDir tmp;
  RunningCopy copy(tmp / "run");
  ASSERT_TRUE(copy.guarded());
  const std::string key = copy.key();
  struct Case {
    std::string sent;
    std::string answer;
    const char* handed;  // what the handler was given, or null
  };
  const Case cases[] = {
      {key + "\nbrellik:show\n", "brellik:ok\n", "show"},
      {key + "\nbrellik:show\r\r\n", "brellik:ok\n", "show"},
      {key + "\nbrellik:reload-themes", "brellik:ok\n", "reload-themes"},  // ended by the close
      {key + "\nbrellik:decline\n", "brellik!declined\n", "decline"},
      {std::string(64, '0') + "\nbrellik:show\n", "", nullptr},
      {key + "\r\nbrellik:show\n", "", nullptr},
      {key.substr(0, 63) + "\nbrellik:show\n", "", nullptr},
      {key + "\nshow\n", "", nullptr},
      {key + "\nbrellik:\xFF\n", "", nullptr},
      {"", "", nullptr},
      {std::string(20000, 'a'), "", nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(talk(copy.config().dir, c.sent), c.answer) << c.sent.substr(0, 80);
    if (c.handed != nullptr) expected.emplace_back(c.handed);
    EXPECT_EQ(copy.seen(), expected) << c.sent.substr(0, 80);
  }
  EXPECT_EQ(copy.wakes(), 3);
}

TEST(Instance, AConnectionThatStallsIsClosedAfterOneSecond) {
  TempDir tmp;
  RunningCopy copy(tmp / "run");
  ASSERT_TRUE(copy.guarded());
  const auto start = std::chrono::steady_clock::now();
  // Only the key line, then silence: the listener gives up well before our 5 s read limit.
  EXPECT_EQ(talk(copy.config().dir, copy.key() + "\n", false), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // And it serves the next launch normally.
  EXPECT_TRUE(std::holds_alternative<Answered>(send(copy.config(), "show")));
}

TEST(Instance, RequestsFailWithTheirKind) {
  TempDir tmp;
  const fs::path dir = tmp / "run";
  RunningCopy copy(dir);
  ASSERT_TRUE(copy.guarded());
  const std::string key = copy.key();
  const Config config{dir, "brellik:", 300ms};
  struct Case {
    std::string key_file;  // written over instance.key before the attempt
    std::error_condition error;
  };
  const Case cases[] = {
      {"instance.sock\r\n" + key + "\r\n", {}},  // Windows line ends are read
      {"instance.sock\n" + key, {}},
      {"\n" + key + "\n", std::error_condition(int(RequestErrc::KeyFileDamaged), request_category())},
      {"../elsewhere.sock\n" + key + "\n", std::error_condition(int(RequestErrc::KeyFileDamaged), request_category())},
      {"instance.sock\n", std::error_condition(int(RequestErrc::KeyFileDamaged), request_category())},
      {"instance.sock", std::error_condition(int(RequestErrc::KeyFileDamaged), request_category())},
      {"instance.sock\n\xC3\x28\n", std::error_condition(int(RequestErrc::NotUtf8), request_category())},
      // A wrong key is met with silence: the connection closes with nothing said.
      {"instance.sock\n" + std::string(64, 'f') + "\n",
       std::error_condition(int(RequestErrc::NotTheApp), request_category())},
      {"gone.sock\n" + key + "\n", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "instance.key", std::ios::binary | std::ios::trunc) << c.key_file;
    const auto answer = request(config, "show");
    if (!c.error) {
      EXPECT_TRUE(answer.has_value()) << c.key_file << ": " << answer.error().message();
    } else {
      ASSERT_FALSE(answer.has_value()) << c.key_file;
      EXPECT_EQ(answer.error(), c.error) << c.key_file << ": " << answer.error().message();
    }
  }
  fs::remove(dir / "instance.key");
  EXPECT_EQ(request(config, "show").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(request(config, "two\nlines").error(), RequestErrc::NotOneLine);
}

TEST(Instance, SendRetriesUntilItsTimeoutAndSaysWhy) {
  TempDir tmp;
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  // The lock is held but nobody listens yet: a launch that started a moment too early.
  auto held = try_lock(tmp / "run");
  ASSERT_TRUE(held.has_value());
  const Config config{tmp / "run", "brellik:", 300ms};
  EXPECT_TRUE(std::holds_alternative<NoAnswer>(send(config, "show")));
  auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "tandrel_instance");
  EXPECT_EQ(records[0].message, "the running instance did not answer: No such file or directory");

  EXPECT_TRUE(std::holds_alternative<NoAnswer>(send(config, "open 1\nquit")));
  records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "cannot hand the request over: a request is one line");
}

TEST(Instance, ADeclinedRequestEndsAtOnce) {
  TempDir tmp;
  RunningCopy copy(tmp / "run");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<Declined>(send({tmp / "run", "brellik:", 3000ms}, "decline")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(copy.seen(), std::vector<std::string>{"decline"});
  EXPECT_EQ(copy.wakes(), 0);
}

TEST(Instance, AFolderThatCannotBeMadeRunsUnguarded) {
  TempDir tmp;
  std::ofstream(tmp / "run") << "a file";
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  const auto outcome = acquire({tmp / "run", "brellik:", 300ms}, "show", [](std::string_view) { return true; }, {});
  ASSERT_TRUE(std::holds_alternative<Primary>(outcome));
  EXPECT_FALSE(std::get<Primary>(outcome).lock.has_value());
  const auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "cannot take the instance lock; running unguarded: Not a directory");
}

TEST(Instance, ASocketPathTooLongForTheSystemRunsUnguardedAndReleasesTheLock) {
  TempDir tmp;
  const fs::path dir = tmp / std::string(120, 'd');
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  const auto outcome = acquire({dir, "brellik:", 300ms}, "show", [](std::string_view) { return true; }, {});
  ASSERT_TRUE(std::holds_alternative<Primary>(outcome));
  EXPECT_FALSE(std::get<Primary>(outcome).lock.has_value());
  const auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "cannot listen for other launches; running unguarded: File name too long");
  auto again = try_lock(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<Acquired>(*again));
}

}  // namespace
}  // namespace tandrel::instance
