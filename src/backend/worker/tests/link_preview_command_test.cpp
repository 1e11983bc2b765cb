// The worker's link-preview command on a worker record with a runtime: switched off, the window hears at
// once that there is none; a link the checks refuse is reported without a preview, on the task's own road.
#include <condition_variable>
#include <mutex>

#include "worker_state_fixture.h"
#include "zadazi/runtime/asio_runtime.h"

namespace velmora::backend::worker::testing {
namespace {

struct LinkPreviewCommand : WorkerState {
  std::mutex mutex;
  std::condition_variable woken;
  std::vector<WorkerReport::LinkPreview> seen;
  std::shared_ptr<zadazi::runtime::AsioRuntime> runtime;

  void SetUp() override {
    WorkerState::SetUp();
    runtime = *zadazi::runtime::AsioRuntime::start({.worker_threads = 1, .blocking_threads = 2});
    w->runtime = runtime;
    w->wake = [this] {
      std::lock_guard lock(mutex);
      woken.notify_all();
    };
  }
  void TearDown() override {
    runtime->shutdown();
    WorkerState::TearDown();
  }
  // The link-preview reports, once there are `n` of them.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return woken.wait_for(lock, std::chrono::seconds(30), [&] {
      for (auto& r : w->reports->take_all())
        if (auto* p = std::get_if<WorkerReport::LinkPreview>(&r.payload)) seen.push_back(std::move(*p));
      return seen.size() >= n;
    });
  }
};

TEST_F(LinkPreviewCommand, SwitchedOffOrRefusedLinksAreReportedWithoutAPreview) {
  w->link_previews_disabled = true;
  fetch_link_preview(*w, "https://example.com/a");
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(seen[0].link, "https://example.com/a");
  EXPECT_FALSE(seen[0].preview);

  w->link_previews_disabled = false;
  for (const char* refused : {"https://127.0.0.1/x", "http://192.168.1.1/", "https://localhost/", "not a link"}) {
    fetch_link_preview(*w, refused);
    ASSERT_TRUE(wait_for(seen.size() + 1)) << refused;
    EXPECT_EQ(seen.back().link, refused);
    EXPECT_FALSE(seen.back().preview) << refused;
  }
}

}  // namespace
}  // namespace velmora::backend::worker::testing
