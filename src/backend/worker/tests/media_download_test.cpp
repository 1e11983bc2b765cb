// Attachment downloads into files from the test media host over real HTTPS: the checked file under its
// name with progress, and every failure (a changed byte, an oversize or truncated body, the size limit, an
// expired item, a time limit) leaving no file, no staging file and the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "media_host.h"
#include "velmora_test/temp_dir.h"

namespace velmora::backend::worker::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every file under `folder`, hidden ones included.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!servers::executable_exists(servers::kPython3)) GTEST_SKIP() << "python3 is missing";
    ASSERT_TRUE(media.start(runtime, 5s));
    fs::create_directories(user);
  }
  void TearDown() override { runtime->shutdown(); }

  AttachmentDownload base(const orvalis::media::Downloadable& item, std::string mime = "application/pdf") {
    AttachmentDownload d;
    d.message_id = "M1";
    d.media_folder = dir / "media";
    d.chat_key = "15551234567@s.whatsapp.net";
    d.mime = std::move(mime);
    d.download_folder = d.media_folder;
    d.media_key = item.media_key.value_or(std::vector<std::uint8_t>{});
    d.chat = zadazi::binary::Jid("15551234567", zadazi::binary::JidServer::Pn);
    d.fetch = media.fetch(runtime);
    d.item = item;
    return d;
  }
  AttachmentDownload into_user_folder(const orvalis::media::Downloadable& item, std::string name) {
    auto d = base(item);
    d.download_folder = user;
    d.user_folder = true;
    d.file_name = std::move(name);
    return d;
  }
  DownloadOutcome run(AttachmentDownload& d) {
    auto r = runtime->block_on(run_attachment_download(*runtime, d));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : DownloadOutcome(std::unexpected(std::string("runtime")));
  }

  velmora_test::TempDir dir;
  fs::path user = dir / "Downloads";
  std::shared_ptr<rt::AsioRuntime> runtime = *rt::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 4});
  MediaHost media;
};

TEST_F(Downloads, ADocumentIsCheckedDecryptedAndNamedWithProgress) {
  const auto data = pattern_bytes(700 * 1024, 3);
  const auto item = media.upload(*runtime, data);
  auto reports = std::make_shared<Reports>();
  std::vector<std::uint8_t> percents;
  auto d = into_user_folder(item, "Quarterly report.pdf");
  d.progress = std::make_shared<DownloadProgressReporter>(reports, nullptr, [](std::uint8_t p, auto remaining) {
    return WorkerReport{UploadProgress{p, 1, nullptr, remaining, "chat", "Quarterly report.pdf"}};
  });
  auto got = run(d);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, user / "Quarterly report.pdf");
  EXPECT_EQ(read_bytes(*got), data);
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_EQ(files_in(user), std::vector<fs::path>{*got});
  for (auto& r : reports->take_all()) percents.push_back(std::get<UploadProgress>(r.payload).percent);
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end()) << "one report per percent";
  EXPECT_EQ(percents.back(), 100);

  // The name is taken: the next one gets " (1)"; the first stays as it was.
  auto again = into_user_folder(item, "Quarterly report.pdf");
  auto second = run(again);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, user / "Quarterly report (1).pdf");
  // In the media folder the same attachment replaces its file.
  auto cached = base(item);
  auto first_cached = run(cached);
  ASSERT_TRUE(first_cached) << first_cached.error();
  EXPECT_EQ(*first_cached, dir / "media" / "15551234567_s_whatsapp_net-M1.pdf");
  auto cached_again = base(item);
  EXPECT_EQ(run(cached_again), first_cached);
  EXPECT_EQ(files_in(dir / "media").size(), 1u);
}

TEST_F(Downloads, NamesFromTheMessageStayInTheChosenFolder) {
  const auto item = media.upload(*runtime, pattern_bytes(4000, 5));
  struct Row {
    std::string name;
    fs::path want;
  };
  const Row rows[] = {
      {"../x.pdf", user / "x.pdf"},   {"/etc/evil.pdf", user / "evil.pdf"}, {"..\\..\\win.pdf", user / "win.pdf"},
      {"con.txt", user / "_con.txt"}, {"LPT1.pdf", user / "_LPT1.pdf"},     {"...", user / "M1-__.bin"},
  };
  for (const auto& r : rows) {
    auto d = into_user_folder(item, r.name);
    auto got = run(d);
    ASSERT_TRUE(got) << r.name << ": " << got.error();
    EXPECT_EQ(*got, r.want) << r.name;
  }
  EXPECT_EQ(files_in(dir.path()).size(), std::size(rows)) << "nothing outside the download folder";
}

TEST_F(Downloads, FailuresLeaveNoFile) {
  const auto data = pattern_bytes(300 * 1024, 7);
  const auto item = media.upload(*runtime, data);
  auto with_path = [&](std::string suffix) {
    auto changed = item;
    changed.direct_path = *item.direct_path + suffix;
    return changed;
  };
  auto undeclared = item;
  undeclared.file_length.reset();
  struct Row {
    std::string what;
    orvalis::media::Downloadable item;
    std::uint64_t limit;
    std::vector<std::string> expect;  // the reason holds one of these (none: any reason)
  };
  const Row rows[] = {
      {"a changed byte", with_path("?fault=flip"), kAutomaticDownloadLimit, {"mismatch", "MAC"}},
      {"a longer body than the item says", with_path("?fault=oversize"), kAutomaticDownloadLimit, {}},
      {"a cut body", with_path("?fault=truncate"), kAutomaticDownloadLimit, {}},
      {"a server error", with_path("?fault=500"), kAutomaticDownloadLimit, {"status: 500"}},
      {"an expired item", with_path("?fault=404"), kAutomaticDownloadLimit, {"status: 404"}},
      {"a declared size above the limit", item, 1000, {std::string(kLimitText)}},
      {"an undeclared size that grows past the limit", undeclared, 100 * 1024, {std::string(kLimitText)}},
  };
  for (const auto& r : rows) {
    for (bool user_folder : {false, true}) {
      auto d = user_folder ? into_user_folder(r.item, "doc.pdf") : base(r.item);
      d.limit = r.limit;
      d.reupload_allowed = false;
      auto got = run(d);
      ASSERT_FALSE(got) << r.what;
      const bool named = r.expect.empty() || std::any_of(r.expect.begin(), r.expect.end(), [&](const auto& e) {
                           return got.error().find(e) != std::string::npos;
                         });
      EXPECT_TRUE(named) << r.what << ": " << got.error();
      if (!r.expect.empty() && r.expect[0] == kLimitText) {
        EXPECT_EQ(got.error(), kLimitText) << r.what;
      }
      const auto left = files_in(dir.path());
      EXPECT_TRUE(left.empty()) << r.what << ": " << (left.empty() ? fs::path() : left.front());
    }
  }
}

TEST_F(Downloads, AStalledTransferEndsAtItsTimeLimit) {
  auto item = media.upload(*runtime, pattern_bytes(1000, 9));
  item.direct_path = "/stall";
  auto d = into_user_folder(item, "slow.pdf");
  d.time_limit = 300ms;
  auto got = run(d);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kTimedOut);
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST_F(Downloads, AnExpiredItemIsAskedForAgainOnce) {
  const auto data = pattern_bytes(5000, 11);
  const auto item = media.upload(*runtime, data);
  auto expired = item;
  expired.direct_path = *item.direct_path + "?fault=404";
  struct Row {
    std::string what;
    bool allowed;
    std::size_t key_size;
    bool granted;
    int want_requests;
    bool want_file;
  };
  const Row rows[] = {
      {"granted", true, 32, true, 1, true},
      {"a background sticker download", false, 32, true, 0, false},
      {"a 31-byte key", true, 31, true, 0, false},
      {"refused by the phone", true, 32, false, 1, false},
  };
  for (const auto& r : rows) {
    int requests = 0;
    auto d = base(expired);
    d.reupload_allowed = r.allowed;
    d.media_key.resize(r.key_size);
    d.reupload = [&, r](zadazi::binary::MessageRef key,
                        std::vector<std::uint8_t>) -> rt::Task<std::expected<std::optional<std::string>, std::string>> {
      ++requests;
      EXPECT_EQ(std::string(key.id.view()), "M1");
      if (!r.granted) co_return std::unexpected(std::string("phone offline"));
      co_return item.direct_path;
    };
    auto got = run(d);
    EXPECT_EQ(requests, r.want_requests) << r.what;
    EXPECT_EQ(got.has_value(), r.want_file) << r.what;
    if (got) {
      EXPECT_EQ(read_bytes(*got), data);
    } else if (r.want_requests == 1) {
      EXPECT_EQ(got.error(), kNoLongerAvailable) << r.what;
    } else {
      EXPECT_NE(got.error().find("404"), std::string::npos) << got.error();
    }
    fs::remove_all(dir / "media");
  }
}

TEST(DownloadLimits, TimeLimitsAndRecordedResults) {
  EXPECT_EQ(download_time_limit(std::nullopt), 120s);
  EXPECT_EQ(download_time_limit(12 * 1024 * 1024), 216s);
  EXPECT_GT(download_time_limit(std::numeric_limits<std::uint64_t>::max()), 120s);
  const DownloadOutcome ok = fs::path("/m/a.jpg");
  EXPECT_EQ(recorded_download_result(ok, true), ok);
  EXPECT_EQ(recorded_download_result(ok, false).error(), "This attachment is no longer in the archive");
  EXPECT_EQ(recorded_download_result(ok, std::unexpected(std::string("disk I/O error"))).error(),
            "Could not record the downloaded file in the archive. The file has been kept");
}

TEST(DownloadProgress, OnePerPercentAndNoEstimateInTheFirstSecond) {
  auto reports = std::make_shared<Reports>();
  auto now = std::chrono::steady_clock::time_point{};
  int wakes = 0;
  DownloadProgressReporter p(
      reports, [&] { ++wakes; },
      [](std::uint8_t percent, std::optional<std::uint32_t> remaining) {
        return WorkerReport{UploadProgress{percent, 0, nullptr, remaining, "", ""}};
      },
      [&] { return now; });
  p.notify(0, 0);  // no total: nothing
  p.notify(10, 1000);
  p.notify(11, 1000);  // the same percent
  now += std::chrono::milliseconds(500);
  p.notify(500, 1000);
  now += std::chrono::milliseconds(1500);
  p.notify(510, 1000);
  p.notify(5000, 1000);  // more than the total counts as all of it
  const auto taken = reports->take_all();
  ASSERT_EQ(taken.size(), 4u);
  const auto at = [&](std::size_t i) { return std::get<UploadProgress>(taken[i].payload); };
  EXPECT_EQ(at(0).percent, 1);
  EXPECT_FALSE(at(0).remaining);
  EXPECT_EQ(at(1).percent, 50);
  EXPECT_FALSE(at(1).remaining);
  EXPECT_EQ(at(2).percent, 51);
  // 500 bytes in 2 s since the first notification, 490 to go: 2 s.
  EXPECT_EQ(at(2).remaining, std::optional<std::uint32_t>(2));
  EXPECT_EQ(at(3).percent, 100);
  EXPECT_EQ(wakes, 4);
}

}  // namespace
}  // namespace velmora::backend::worker::testing
