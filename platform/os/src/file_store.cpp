#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/os/credentials.h"

namespace platform::os {

namespace {

namespace fs = std::filesystem;

CredentialError errno_failure(const std::string& what) {
  return CredentialError{CredentialErrc::Failed, what + ": " + std::strerror(errno)};
}

// A user name becomes a file name only when it cannot name another folder.
bool safe_name(std::string_view user) {
  if (user.empty() || user == "." || user == "..") return false;
  for (const char c : user) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

class FileStore final : public CredentialStore {
 public:
  explicit FileStore(fs::path folder) : folder_(std::move(folder)) {}

  CredentialResult<std::vector<std::uint8_t>> read(std::string_view service, std::string_view user) override {
    auto path = file_of(service, user);
    if (!path) return std::unexpected(std::move(path).error());
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return std::unexpected(CredentialError{CredentialErrc::NoEntry, "no such entry"});
      return std::unexpected(errno_failure("could not open " + path->string()));
    }
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[256];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        auto failure = errno_failure("could not read " + path->string());
        ::close(fd);
        return std::unexpected(std::move(failure));
      }
      if (n == 0) break;
      out.insert(out.end(), buffer, buffer + n);
      if (out.size() > 4096) break;  // a secret is small; a huge file is not one of ours
    }
    std::memset(buffer, 0, sizeof buffer);
    ::close(fd);
    return out;
  }

  CredentialResult<void> write(std::string_view service, std::string_view user,
                               std::span<const std::uint8_t> secret) override {
    auto path = file_of(service, user);
    if (!path) return std::unexpected(std::move(path).error());
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(errno_failure("could not create " + folder_.string()));
    }
    // A sibling written in full, flushed and renamed over the entry, so a crash leaves the old or the new secret.
    const fs::path temp = path->string() + ".tmp";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(errno_failure("could not create " + temp.string()));
    std::size_t done = 0;
    while (done < secret.size()) {
      const ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        auto failure = errno_failure("could not write " + temp.string());
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(failure));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
      auto failure = errno_failure("could not flush " + temp.string());
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(std::move(failure));
    }
    ::close(fd);
    if (::rename(temp.c_str(), path->c_str()) != 0) {
      auto failure = errno_failure("could not replace " + path->string());
      ::unlink(temp.c_str());
      return std::unexpected(std::move(failure));
    }
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

  CredentialResult<void> remove(std::string_view service, std::string_view user) override {
    auto path = file_of(service, user);
    if (!path) return std::unexpected(std::move(path).error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(errno_failure("could not remove " + path->string()));
    }
    return {};
  }

  std::string description() const override { return "key files in " + folder_.string(); }

 private:
  CredentialResult<fs::path> file_of(std::string_view /*service: one store serves one program*/,
                                     std::string_view user) const {
    if (!safe_name(user)) return std::unexpected(CredentialError{CredentialErrc::Failed, "unsafe entry name"});
    return folder_ / (std::string(user) + ".key");
  }

  fs::path folder_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_file_store(std::filesystem::path folder) {
  return std::make_unique<FileStore>(std::move(folder));
}

}  // namespace platform::os
