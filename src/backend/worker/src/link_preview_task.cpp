// The worker's side of link previews: one fetch task per request, its report sent straight to the window;
// a newer request makes an older task's late result go unreported.
#include "worker/internal/link_preview.h"
#include "worker/internal/worker.h"
#include "zadazi/runtime/blocking.h"
#include "zadazi/runtime/timeout.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;

namespace {

rt::Task<void> link_preview_task(std::shared_ptr<rt::Runtime> runtime, std::shared_ptr<Reports> reports,
                                 std::function<void()> wake, std::string link,
                                 std::shared_ptr<std::atomic<std::uint64_t>> newest, std::uint64_t mine,
                                 std::shared_ptr<ClientSetup> client_setup) {
  link_preview::FetchSetup setup;
  if (client_setup) {
    setup.proxy = [client_setup](const std::string& host)
        -> std::expected<std::optional<link_preview::ProxyConnect>, std::string> {
      auto chosen = client_setup->web_proxy(host);
      if (!chosen) return std::unexpected(chosen.error());
      if (!*chosen) return std::optional<link_preview::ProxyConnect>();
      return std::optional<link_preview::ProxyConnect>(std::move(**chosen));
    };
  }
  auto job = [link, setup]() { return link_preview::fetch_preview(link, setup); };
  auto fetched = rt::run_blocking(*runtime, std::move(job));
  // Past the limit the fetch is dropped where it stands; its own bounds end it soon after.
  auto done = co_await rt::runtime_timeout(*runtime, setup.limit, std::move(fetched));
  if (newest->load() != mine) co_return;
  std::optional<FetchedLinkPreview> preview;
  if (done && *done) preview = std::move(**done);
  reports->push(WorkerReport{WorkerReport::LinkPreview{std::move(link), std::move(preview)}});
  if (wake) wake();
}

}  // namespace

void fetch_link_preview(Worker& w, std::string link) {
  const std::uint64_t mine = ++*w.link_preview_newest;
  if (w.link_previews_disabled) {
    report(w, WorkerReport{WorkerReport::LinkPreview{std::move(link), std::nullopt}});
    return;
  }
  w.runtime->spawn_detached(link_preview_task(w.runtime, w.reports, w.wake, std::move(link), w.link_preview_newest, mine,
                                              w.args.client_setup));
}

}  // namespace velmora::backend::worker
