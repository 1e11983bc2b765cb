// A download killed with SIGKILL in the middle of its transfer (a child process, real HTTPS from the test
// media host) never leaves a file under the attachment's name; its hidden staging file is removed by the
// next start's clean-up, and a new download then completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "media_host.h"
#include "velmora_test/temp_dir.h"

namespace velmora::backend::worker::testing {
namespace {

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path());
  return out;
}

AttachmentDownload download_of(MediaHost& media, const std::shared_ptr<rt::Runtime>& runtime,
                               const orvalis::media::Downloadable& item, const fs::path& folder, bool user_folder) {
  AttachmentDownload d;
  d.message_id = "M1";
  d.media_folder = folder;
  d.chat_key = "C1";
  d.mime = "application/pdf";
  d.download_folder = folder;
  d.user_folder = user_folder;
  if (user_folder) d.file_name = "big.pdf";
  d.fetch = media.fetch(runtime);
  d.item = item;
  return d;
}

// In the child: uploads, then downloads; at the `at`-th progress report it tells the parent and waits to be
// killed. Never returns.
[[noreturn]] void child(MediaHost& media, const fs::path& folder, bool user_folder, int at, int ready, int never) {
  auto runtime = *rt::AsioRuntime::start({.worker_threads = 1, .blocking_threads = 2});
  if (!media.make_client(runtime)) ::_exit(3);
  const auto item = media.upload(*runtime, pattern_bytes(6 * 1024 * 1024, 1));
  auto d = download_of(media, runtime, item, folder, user_folder);
  int reports = 0;
  d.progress = std::make_shared<DownloadProgressReporter>(nullptr, nullptr, [&](std::uint8_t, auto) {
    if (++reports == at) {
      const char byte = 1;
      if (::write(ready, &byte, 1) != 1) ::_exit(4);
      char none = 0;
      (void)::read(never, &none, 1);  // the parent kills this process here
    }
    return WorkerReport{WorkerReport::Notice{}};
  });
  (void)runtime->block_on(run_attachment_download(*runtime, d));
  ::_exit(5);  // the download finished before the kill: the parent sees this as a failure
}

TEST(MediaKill, AKilledDownloadLeavesNoFileUnderItsName) {
  if (!servers::executable_exists(servers::kPython3)) GTEST_SKIP() << "python3 is missing";
  MediaHost media;
  media.host = servers::start_https_host();
  ASSERT_NE(media.host, nullptr);
  velmora_test::TempDir dir;
  const fs::path folder = dir / "media";
  fs::create_directories(folder);
  struct Round {
    bool user_folder;
    int at;
  };
  const Round rounds[] = {{false, 1}, {true, 2}, {false, 40}, {true, 90}};
  for (const auto& r : rounds) {
    int ready[2], never[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(never), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::close(never[1]);
      child(media, folder, r.user_folder, r.at, ready[1], never[0]);
    }
    ::close(ready[1]);
    ::close(never[0]);
    char byte = 0;
    const bool reached = ::read(ready[0], &byte, 1) == 1;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(ready[0]);
    ::close(never[1]);
    ASSERT_TRUE(reached) << "the child ended first: " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // Only the hidden staging file is there, never the attachment's name.
    for (const auto& f : files_in(folder)) {
      const std::string name = f.filename().string();
      EXPECT_TRUE(name.starts_with('.') && name.ends_with(".part")) << name << " at report " << r.at;
    }
    EXPECT_FALSE(files_in(folder).empty()) << "the transfer had begun";
    remove_incomplete_attachments(folder);
    EXPECT_TRUE(files_in(folder).empty()) << "report " << r.at;
  }
  // A new start downloads the file whole.
  auto runtime = *rt::AsioRuntime::start({.worker_threads = 1, .blocking_threads = 2});
  ASSERT_TRUE(media.make_client(runtime));
  const auto data = pattern_bytes(6 * 1024 * 1024, 1);
  const auto item = media.upload(*runtime, data);
  auto d = download_of(media, runtime, item, folder, true);
  auto got = runtime->block_on(run_attachment_download(*runtime, d));
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error() : "");
  std::ifstream in(**got, std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), data);
  EXPECT_EQ(files_in(folder), std::vector<fs::path>{folder / "big.pdf"});
  runtime->shutdown();
}

}  // namespace
}  // namespace velmora::backend::worker::testing
