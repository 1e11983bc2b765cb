#include "worker/internal/media_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <platform/log/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include "platform/utf8/utf8.h"
#include "zadazi/runtime/blocking.h"

namespace velmora::backend::worker {

namespace {

constexpr std::string_view kFilesTarget = "velmora::backend::worker";
// Received files never carry an execute bit, whatever the umask allows.
constexpr mode_t kFileMode = 0644;

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The text after the last '/' or '\\'.
std::string_view final_component(std::string_view name) {
  const auto at = name.find_last_of("/\\");
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

// A component's stem: without its last '.' and what follows, unless that dot is its first character.
std::string_view stem_of(std::string_view component) {
  const auto dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return component;
  return component.substr(0, dot);
}

// Decodes UTF-8 one scalar value at a time; an invalid byte counts as one character.
template <typename F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > text.size() || !platform::utf8::is_valid(text.substr(i, n))) n = 1;
    char32_t c = b;
    if (n > 1) {
      c = b & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    } else if (b >= 0x80) {
      c = 0xFFFD;
    }
    f(c, text.substr(i, n));
    i += n;
  }
}

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string lossy_name(const fs::path& p) {
  const std::string s = p.filename().string();
  return platform::utf8::is_valid(s) ? s : std::string();
}

std::uint64_t next_random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

}  // namespace

// ---- names ----

std::string sanitize_extension(std::string_view candidate) {
  if (candidate.empty() || candidate.size() > 16) return "bin";
  std::string out;
  for (const char c : candidate) {
    if (!ascii_alnum(static_cast<unsigned char>(c)) && c != '-') return "bin";
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string attachment_extension(std::string_view mime, std::optional<std::string_view> file_name) {
  if (file_name) {
    if (const auto dot = file_name->rfind('.'); dot != std::string_view::npos)
      return sanitize_extension(file_name->substr(dot + 1));
  }
  const std::string_view essence = mime.substr(0, mime.find(';'));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTable{{
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/jpeg", "jpg"},
      {"image/webp", "webp"},
      {"video/mp4", "mp4"},
      {"video/3gpp", "3gp"},
      {"audio/ogg", "ogg"},
      {"audio/mp4", "m4a"},
      {"audio/aac", "aac"},
      {"audio/wav", "wav"},
      {"audio/mpeg", "mp3"},
      {"text/plain", "txt"},
      {"application/pdf", "pdf"},
  }};
  for (const auto& [m, ext] : kTable)
    if (m == essence) return std::string(ext);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return "bin";
  return sanitize_extension(essence.substr(slash + 1));
}

std::string sanitize_name_part(std::string_view text) {
  std::string out;
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (c < 0x80 && ascii_alnum(c)) {
      out.append(bytes);
    } else {
      out.push_back('_');
    }
  });
  return out;
}

fs::path default_attachment_path(const fs::path& folder, std::string_view first, std::string_view second,
                                 std::string_view mime, std::optional<std::string_view> file_name) {
  const std::string ext = attachment_extension(mime, file_name);
  std::string_view a = first, b = second;
  if (file_name) {
    const std::string_view stem = stem_of(final_component(*file_name));
    if (!stem.empty() && platform::utf8::is_valid(stem)) {
      a = second;
      b = stem;
    }
  }
  return folder / (sanitize_name_part(a) + "-" + sanitize_name_part(b) + "." + ext);
}

fs::path attachment_path_in(const fs::path& folder, std::string_view text, std::string_view extension) {
  return folder / (sanitize_name_part(text) + "." + sanitize_extension(extension));
}

std::optional<std::string> user_file_stem(std::string_view file_name) {
  std::string_view name = final_component(file_name);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  std::string cleaned;
  std::size_t count = 0;
  for_each_char(name, [&](char32_t c, std::string_view bytes) {
    if (count++ >= 120) return;
    const bool bad = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == '/' || c == ':' ||
                     c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
    if (bad) {
      cleaned.push_back('_');
    } else if (c == 0xFFFD && bytes.size() == 1) {
      cleaned.push_back('_');  // a byte that is not UTF-8 never reaches a file name
    } else {
      cleaned.append(bytes);
    }
  });
  const auto first = cleaned.find_first_not_of(". ");
  if (first == std::string::npos) return std::nullopt;
  const auto last = cleaned.find_last_not_of(". ");
  std::string trimmed = cleaned.substr(first, last - first + 1);
  std::string head = trimmed.substr(0, trimmed.find('.'));
  for (auto& c : head)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const bool reserved =
      head == "CON" || head == "PRN" || head == "AUX" || head == "NUL" ||
      (head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '0' && head[3] <= '9');
  return reserved ? "_" + trimmed : trimmed;
}

fs::path numbered_path(const fs::path& path, unsigned n) {
  if (n == 0) return path;
  std::string name = path.has_filename() ? path.filename().string() : std::string();
  if (name.empty() || !platform::utf8::is_valid(name)) name = "download";
  const auto dot = name.rfind('.');
  std::string numbered = dot != std::string::npos && dot != 0
                             ? fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot))
                             : fmt::format("{} ({})", name, n);
  return path.parent_path() / numbered;
}

std::expected<fs::path, std::string> copy_attachment_to_folder(const fs::path& saved, const fs::path& folder,
                                                               std::string_view wanted) {
  const fs::path wanted_path(wanted);
  const std::string component = wanted_path.filename().string();
  if (component.empty() || component == "." || component == "..")
    return std::unexpected(std::string(kInvalidAttachmentName));
  const std::string stem(stem_of(component));
  const auto dot = component.rfind('.');
  const std::string suffix = dot != std::string::npos && dot != 0 ? component.substr(dot) : std::string();
  const int in = ::open(saved.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(system_text(errno));
  StagingFile source(in);
  for (unsigned k = 1;; ++k) {
    const fs::path candidate = folder / (k == 1 ? component : fmt::format("{} ({}){}", stem, k, suffix));
    const int out = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (out < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(system_text(errno));
    }
    StagingFile target(out);
    std::array<char, 8192> buffer{};
    for (;;) {
      const ssize_t n = ::read(source.fd(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      std::optional<std::string> failure;
      if (n < 0) failure = system_text(errno);
      for (ssize_t done = 0; !failure && done < n;) {
        const ssize_t w = ::write(target.fd(), buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) failure = system_text(errno);
        if (w > 0) done += w;
      }
      if (failure) {
        target.close();
        std::error_code ignored;
        fs::remove(candidate, ignored);
        return std::unexpected(std::move(*failure));
      }
      if (n == 0) return candidate;
    }
  }
}

// ---- staging ----

StagingFile& StagingFile::operator=(StagingFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

StagingFile::~StagingFile() { close(); }

void StagingFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

fs::path staging_path_for(const fs::path& target) {
  std::string name = lossy_name(target);
  if (name.empty()) name = "media";
  return target.parent_path() / fmt::format(".{}.{:016x}.part", name, next_random());
}

std::expected<std::pair<fs::path, StagingFile>, std::string> create_staging_file(const fs::path& target) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path staging = staging_path_for(target);
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd >= 0) return std::pair{std::move(staging), StagingFile(fd)};
    if (errno != EEXIST) return std::unexpected(system_text(errno));
  }
  return std::unexpected(std::string(kNoUniqueStaging));
}

zadazi::runtime::Task<std::expected<PreparedTarget, std::string>> prepare_download_target(
    zadazi::runtime::Runtime& runtime, fs::path target, std::optional<fs::path> fallback) {
  std::vector<fs::path> candidates{target};
  if (fallback && fallback->compare(target) != 0) candidates.push_back(*fallback);
  std::string last;
  for (auto& candidate : candidates) {
    const fs::path parent = candidate.parent_path();
    if (parent.empty()) {
      last = std::string(kNoParentFolder);
      continue;
    }
    auto job = [parent]() -> std::string {
      std::error_code ec;
      fs::create_directories(parent, ec);
      return ec ? ec.message() : std::string();
    };
    auto made = co_await zadazi::runtime::run_blocking(runtime, std::move(job));
    if (!made) {
      last = std::string(kBackgroundFailed);
      continue;
    }
    if (!made->empty()) {
      last = std::move(*made);
      continue;
    }
    auto staged = create_staging_file(candidate);
    if (!staged) {
      last = std::move(staged.error());
      continue;
    }
    co_return PreparedTarget{std::move(candidate), std::move(staged->first), std::move(staged->second)};
  }
  co_return std::unexpected(std::move(last));
}

zadazi::runtime::Task<std::expected<void, std::string>> replace_with_staged_file(zadazi::runtime::Runtime& runtime,
                                                                                 fs::path staging, fs::path target) {
  auto job = [staging, target]() -> std::string {
    // rename() replaces an existing file in one step, so the name never shows a half-written file.
    if (::rename(staging.c_str(), target.c_str()) != 0) return system_text(errno);
    sync_folder(target.parent_path());
    return {};
  };
  auto moved = co_await zadazi::runtime::run_blocking(runtime, std::move(job));
  if (!moved) co_return std::unexpected(std::string(kBackgroundFailed));
  if (!moved->empty()) co_return std::unexpected(std::move(*moved));
  co_return std::expected<void, std::string>{};
}

std::expected<fs::path, std::string> place_at_free_name(const fs::path& staging, const fs::path& target) {
  for (unsigned n = 0; n <= 999; ++n) {
    const fs::path name = numbered_path(target, n);
    if (::link(staging.c_str(), name.c_str()) == 0) {
      (void)::unlink(staging.c_str());
      sync_folder(name.parent_path());
      return name;
    }
    if (errno == EEXIST) continue;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(system_text(errno));
    }
    ::close(fd);
    if (::rename(staging.c_str(), name.c_str()) != 0) {
      const std::string failure = system_text(errno);
      (void)::unlink(name.c_str());
      return std::unexpected(failure);
    }
    sync_folder(name.parent_path());
    return name;
  }
  return std::unexpected(std::string(kNoFreeName));
}

void remove_incomplete_attachments(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      platform::log::warn(kFilesTarget, "could not list attachment staging files: {}", ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || !name.starts_with('.') || !name.ends_with(".part")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) != 0)
      platform::log::warn(kFilesTarget, "could not remove incomplete attachment: {}", system_text(errno));
  }
}

std::expected<void, std::string> sync_file(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(system_text(errno));
  return {};
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace velmora::backend::worker
