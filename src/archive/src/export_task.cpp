#include "velmora/archive/export_task.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

namespace fs = std::filesystem;
namespace base = zadazi::base;

namespace {

// Path-component prefix, so "/data/velmora-other" is not inside "/data/velmora".
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::ranges::mismatch(outer, inner);
  return o == outer.end();
}

// The application's own folder two levels above an account folder ("<root>/accounts/<id>").
fs::path application_root(const fs::path& account_dir) {
  const fs::path parent = account_dir.parent_path();
  if (parent.empty() || parent == account_dir) return account_dir;
  const fs::path grand = parent.parent_path();
  if (grand.empty() || grand == parent) return account_dir;
  return grand;
}

Result<ExportCounts> export_with_own_connection(const ExportTaskInput& input, platform::os::CredentialStore& store,
                                                const std::atomic<bool>& cancel, const ExportProgress& progress) {
  const auto cancelled = [] { return std::unexpected(base::make_error("Export cancelled")); };
  if (cancel.load()) return cancelled();
  TRY(check_export_destination(input.destination, input.state_dir, input.cache_dir));
  if (cancel.load()) return cancelled();
  // The archive itself, never a link or a folder put in its place.
  struct stat st {};
  if (::lstat(input.archive_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(base::make_error("The archive is unavailable"));
  }
  TRY_ASSIGN(key, archive_key::get_or_create(input.archive_path, store));
  // The key goes out of scope (and is wiped) before the export runs, whatever the open gave.
  auto opened = [&] {
    ArchiveKey held = std::move(key);
    return Archive::open_encrypted(input.archive_path, held, true);
  }();
  if (!opened) return std::unexpected(std::move(opened).error());
  if (cancel.load()) return cancelled();
  return export_chat(*opened, input.chat, input.destination, input.with_attachments, cancel, progress);
}

}  // namespace

Result<void> check_export_destination(const fs::path& destination, const fs::path& state_dir,
                                      const fs::path& cache_dir) {
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return std::unexpected(base::make_error("Choose an export folder"));
  std::error_code ec;
  const fs::path target = fs::canonical(folder, ec);
  if (ec) return std::unexpected(archive_internal::io_error(ec.value()));
  for (const auto* dir : {&state_dir, &cache_dir}) {
    std::error_code skip;
    const fs::path root = fs::canonical(application_root(*dir), skip);
    if (skip) continue;
    if (lies_inside(target, root)) {
      return std::unexpected(base::make_error("Choose a folder outside Velmora's application data"));
    }
  }
  return {};
}

ExportOutcome run_chat_export_task(const ExportTaskInput& input, platform::os::CredentialStore& store,
                                   const std::atomic<bool>& cancel, const ExportProgress& progress) {
  auto done = export_with_own_connection(input, store, cancel, progress);
  ExportOutcome out;
  if (cancel.load()) return out;
  if (!done) {
    out.kind = ExportOutcome::Kind::Failed;
    out.message = done.error().message();
    return out;
  }
  out.kind = ExportOutcome::Kind::Saved;
  out.destination = input.destination;
  out.counts = *done;
  return out;
}

}  // namespace velmora::archive
