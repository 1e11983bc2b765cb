#include "tandrel/log/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/log/testing.h"
#include "tandrel/thread/thread.h"
#include "velmora_test/temp_dir.h"

namespace tandrel::log {
namespace {

namespace fs = std::filesystem;
using platform::log::Level;
using platform::log::testing::Counted;
using platform::log::testing::ScopedLogger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using velmora_test::TempDir;
constexpr auto read = velmora_test::read_file;

constexpr const char* kStamp = "\\[[0-9-]{10}T[0-9:]{8}Z ";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Collects what is written to standard error (through a pipe) for the life of the object.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this, in = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) text_.append(buf, std::size_t(n));
      ::close(in);
    });
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return text_;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);  // the pipe's last writer goes: the reader sees its end
    ::close(saved_);
    saved_ = -1;
    reader_.join();
  }
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(kFilterVariable); }
  void TearDown() override { ::unsetenv(kFilterVariable); }

  Config config(std::string filters) {
    Config c = Config::create("velmora", "1.4.2");
    c.filters = std::move(filters);
    c.log_file = dir_ / "state" / "velmora.log";
    return c;
  }
  TempDir dir_;
};

TEST_F(LoggerTest, KeepsThePreviousRunAndWritesFilteredLinesToBothStreams) {
  const fs::path log = dir_ / "state" / "velmora.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "the run before\n";
  std::ofstream(dir_ / "state" / "velmora.previous.log") << "two runs ago\n";

  StderrCapture err;
  Prepared p = prepare(config("warn,velmora=info"));
  ASSERT_FALSE(p.file_error.has_value());
  EXPECT_EQ(p.max_level, Level::Info);
  {
    const ScopedLogger scope(p.logger.get(), p.max_level);
    platform::log::info("velmora::backend::worker", "worker {} up", 1);
    platform::log::info("tandrel_log::logger", "Starting velmora 1.4.2 on linux (x86_64)");
    platform::log::warn("zadazi::noise", "handshake\nretried");
    platform::log::debug("velmora::app", "too verbose");
  }
  const std::string on_stderr = err.text();
  EXPECT_EQ(read(dir_ / "state" / "velmora.previous.log"), "the run before\n");
  const std::string written = read(log);
  EXPECT_EQ(written, on_stderr);
  EXPECT_THAT(lines(written),
              ElementsAre(MatchesRegex(std::string(kStamp) + "INFO velmora::backend::worker\\] worker 1 up"),
                          MatchesRegex(std::string(kStamp) + "WARN zadazi::noise\\] handshake"), "retried"));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, WithoutAnEarlierLogTheFileIsSimplyCreated) {
  Prepared p = prepare(config("info"));
  ASSERT_FALSE(p.file_error.has_value());
  EXPECT_TRUE(fs::exists(dir_ / "state" / "velmora.log"));
  EXPECT_FALSE(fs::exists(dir_ / "state" / "velmora.previous.log"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LoggerTest, TheEnvironmentReplacesTheConfiguredFilterWhenItIsText) {
  struct Case {
    const char* value;  // null: unset
    Level record;
    bool written;
  };
  const Case cases[] = {
      {nullptr, Level::Warn, true},     {nullptr, Level::Info, false},
      {"debug", Level::Debug, true},    {"", Level::Warn, false},           // empty: errors only
      {"", Level::Error, true},         {"trace\xFF", Level::Info, false},  // not UTF-8: ignored
      {"trace\xFF", Level::Warn, true},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv(kFilterVariable, c.value, 1);
    } else {
      ::unsetenv(kFilterVariable);
    }
    Config cfg = config("warn");
    cfg.log_file.reset();
    Prepared p = prepare(cfg);
    EXPECT_EQ(p.logger->enabled(c.record, "velmora"), c.written)
        << (c.value ? c.value : "(unset)") << " " << platform::log::level_name(c.record);
  }
}

TEST_F(LoggerTest, MalformedDirectivesAreReportedOnStandardError) {
  StderrCapture err;
  Config cfg = config("info,velmora=loud");
  cfg.log_file.reset();
  Prepared p = prepare(cfg);
  EXPECT_THAT(err.text(), HasSubstr("\"velmora=loud\""));
  EXPECT_TRUE(p.logger->enabled(Level::Info, "velmora"));
}

TEST_F(LoggerTest, AnUnopenableLogFileLeavesStandardErrorOnly) {
  std::ofstream(dir_ / "state") << "a file where the folder should be";
  StderrCapture err;
  Prepared p = prepare(config("info"));
  ASSERT_TRUE(p.file_error.has_value());
  EXPECT_EQ(*p.file_error, std::make_error_code(std::errc::not_a_directory).message());
  {
    const ScopedLogger scope(p.logger.get(), p.max_level);
    platform::log::info("velmora", "still logging");
  }
  EXPECT_THAT(err.text(), HasSubstr("INFO velmora] still logging\n"));
}

TEST_F(LoggerTest, AFailingLogFileIsReportedOnceAndNeverStopsTheCaller) {
  StderrCapture err;
  Prepared p = prepare(config("info"));
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 200;  // room for about two lines: the disk is full after that
  {
    const ScopedLogger scope(p.logger.get(), p.max_level);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 20; ++i) platform::log::info("velmora", "record number {}", i);
    ::setrlimit(RLIMIT_FSIZE, &old);
  }
  const std::string text = err.text();
  std::size_t reports = 0;
  for (const auto& l : lines(text)) reports += l.find("cannot be written") != std::string::npos;
  EXPECT_EQ(reports, 1u) << text;
  EXPECT_THAT(text, HasSubstr("record number 19"));  // standard error got everything
  EXPECT_LE(fs::file_size(dir_ / "state" / "velmora.log"), 200u);
}

TEST_F(LoggerTest, RecordsTheFilterRejectsAreNeverFormatted) {
  Config cfg = config("warn,velmora=debug");
  cfg.log_file.reset();
  Prepared p = prepare(cfg);
  StderrCapture err;
  const ScopedLogger scope(p.logger.get(), p.max_level);
  Counted::renders() = 0;
  platform::log::trace("velmora::app", "{}", Counted{});  // above the global maximum
  platform::log::info("zadazi::noise", "{}", Counted{});  // rejected by the directive
  platform::log::debug("velmora::app", "{}", Counted{});  // written
  EXPECT_EQ(Counted::renders(), 1);
}

TEST_F(LoggerTest, ConcurrentWritersGiveWholeLines) {
  StderrCapture err;
  Prepared p = prepare(config("info"));
  constexpr int kThreads = 6, kRecords = 400;
  {
    const ScopedLogger scope(p.logger.get(), p.max_level);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kRecords; ++i) {
          platform::log::info("velmora::t", "thread {} record {} {}", t, i, std::string(100 + (i % 50), 'x'));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  static_cast<void>(err.text());
  const auto all = lines(read(dir_ / "state" / "velmora.log"));
  ASSERT_EQ(all.size(), std::size_t{kThreads * kRecords});
  std::vector<int> next(kThreads, 0);
  for (const auto& l : all) {
    int t = -1, i = -1;
    const auto at = l.find("] thread ");
    ASSERT_NE(at, std::string::npos) << l;
    ASSERT_EQ(std::sscanf(l.c_str() + at, "] thread %d record %d", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    EXPECT_EQ(i, next[t]++) << l;  // each thread's records in its own order
    EXPECT_EQ(l.size() - l.rfind(' ') - 1, std::size_t(100 + (i % 50))) << l;
  }
}

// The rest registers the process logger or stops the process: each runs in a child of its own.
using LoggerDeathTest = LoggerTest;

TEST_F(LoggerDeathTest, InstallRegistersOnceAndWritesTheBanner) {
  const fs::path log = dir_ / "state" / "velmora.log";
  EXPECT_EXIT(
      {
        Config cfg = config("info");
        if (!install(cfg)) std::_Exit(3);
        platform::log::warn("velmora", "after install");
        const auto again = install(config("trace"));
        std::_Exit(
            !again && again.error() == InstallError::AlreadyInstalled && platform::log::max_level() == Level::Info ? 0
                                                                                                                   : 4);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(lines(read(dir_ / "state" / "velmora.previous.log")),
              ElementsAre(MatchesRegex(std::string(kStamp) + "INFO tandrel_log::logger\\] Starting velmora 1.4.2 on "
                                                             "linux \\(x86_64\\)"),
                          HasSubstr("WARN velmora] after install")));
  // The second install moved the first run's file aside and emptied its own.
  EXPECT_EQ(read(log), "");
}

TEST_F(LoggerDeathTest, TheBannerFollowsTheFilterAndAMissingLogFileIsReported) {
  std::ofstream(dir_ / "state") << "in the way";
  EXPECT_EXIT(
      {
        Config cfg = config("warn,velmora=info");
        static_cast<void>(install(cfg));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(HasSubstr("WARN tandrel_log::logger] not keeping a log file at " +
                                 (dir_ / "state" / "velmora.log").string() + ": "),
                       ::testing::Not(HasSubstr("Starting velmora"))));
}

TEST_F(LoggerDeathTest, PanicsAppendOneCrashRecordEach) {
  const fs::path panic_log = dir_ / "missing" / "folder" / "panic.log";
  auto cfg = [&] {
    Config c = config("warn");
    c.log_file.reset();
    c.panic_log = panic_log;
    return c;
  };
  EXPECT_DEATH(
      {
        static_cast<void>(install(cfg()));
        platform::log::panic("the shell hands out one lease per window");
      },
      "velmora 1.4.2 on thread main, panic at .*logger_test.cpp:[0-9]+:[0-9]+ \\(payload omitted\\)");
  EXPECT_DEATH(
      {
        Config c = cfg();
        c.describe_panic = [](std::string_view p) { return std::string(p); };
        static_cast<void>(install(std::move(c)));
        static_cast<void>(thread::spawn_detached("file-writer", [] { platform::log::panic("two\n   words"); }));
        for (;;) ::pause();
      },
      "on thread file-writer, panic at .*: two words");
  EXPECT_DEATH(
      {
        static_cast<void>(install(cfg()));
        std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
      },
      "on thread unnamed, panic at <uncaught exception>:0:0 \\(payload omitted\\)");
  const auto records = lines(read(panic_log));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(records[0], MatchesRegex("[0-9-]{10}T[0-9:]{8}(\\.[0-9]{1,7})?Z velmora 1.4.2 on thread main, panic "
                                       "at .*logger_test.cpp:[0-9]+:[0-9]+ \\(payload omitted\\)"));
  EXPECT_THAT(records[1], HasSubstr("on thread file-writer, panic at "));
  EXPECT_THAT(records[1], ::testing::EndsWith(": two words"));
  EXPECT_THAT(records[2], HasSubstr("<uncaught exception>"));
}

}  // namespace
}  // namespace tandrel::log
