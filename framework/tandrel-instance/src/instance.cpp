#include "tandrel/instance/instance.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "channel_internal.h"
#include "platform/log/log.h"
#include "tandrel/file/atomic_write.h"
#include "tandrel/file/folders.h"
#include "platform/utf8/utf8.h"
#include "tandrel/thread/thread.h"

namespace tandrel::instance {
namespace {

using namespace instance_internal;
using Clock = std::chrono::steady_clock;

std::unexpected<std::error_code> fail(std::errc e) { return std::unexpected(std::make_error_code(e)); }

// The folder holds the key: it must be this user's and closed to everyone else.
std::expected<void, std::error_code> make_private_folder(const std::filesystem::path& dir) {
  if (auto made = file::create_folders(dir); !made) return made;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return fail(std::errc::not_a_directory);
  if (st.st_uid != ::geteuid()) return fail(std::errc::permission_denied);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

bool same_bytes(std::string_view a, std::string_view b) noexcept {
  // Looks at every byte, so the time taken says nothing about where a wrong key differs.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Reads a request within one second of acceptance: the bytes, or nothing when the connection is to be
// closed unanswered.
std::optional<std::string> read_request(int fd) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  std::string got;
  char buf[4096];
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    if (got.size() >= kMaxExchange) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left <= std::chrono::microseconds::zero() || !set_timeouts(fd, left)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxExchange - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) {
      if (got.empty()) return std::nullopt;
      break;
    }
    got.append(buf, std::size_t(n));
  }
  return got;
}

void serve(int fd, const std::string& key, const std::string& prefix, const Handler& handler,
           const WakeFunction& wake) {
  if (!peer_is_this_user(fd)) return;
  const auto got = read_request(fd);
  if (!got) return;
  std::string_view rest(*got);
  const auto lf = rest.find('\n');
  if (lf == std::string_view::npos || !same_bytes(rest.substr(0, lf), key)) return;
  rest.remove_prefix(lf + 1);
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (!platform::utf8::is_valid(line)) return;
  while (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with(prefix)) return;
  std::string answer;
  if (handler(line.substr(prefix.size()))) {
    if (wake) wake();
    answer = prefix + "ok\n";
  } else {
    answer = declined_answer(prefix) + "\n";
  }
  static_cast<void>(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL));
}

struct Listener {
  file::Fd socket;
  std::string key;
};

std::expected<Listener, std::error_code> listen_for_launches(const std::filesystem::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / kSocketName).string();
  if (path.size() >= sizeof addr.sun_path) return fail(std::errc::filename_too_long);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Listener l;
  l.socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.socket) return std::unexpected(last_error());
  // We hold the lock, so a socket file left here belongs to a copy that is gone.
  ::unlink(path.c_str());
  if (::bind(l.socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(l.socket.get(), 16) != 0) {
    return std::unexpected(last_error());
  }
  auto key = new_key();
  if (!key) return std::unexpected(key.error());
  l.key = std::move(*key);
  if (auto written = write_key_file(dir, kSocketName, l.key); !written) return std::unexpected(written.error());
  return l;
}

}  // namespace

std::expected<std::variant<Acquired, HeldElsewhere>, std::error_code> try_lock(const std::filesystem::path& dir) {
  if (auto ready = make_private_folder(dir); !ready) return std::unexpected(ready.error());
  file::Fd fd(::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(last_error());
  // An open-file-description lock: it goes with the last descriptor, also when the process is killed.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) return Acquired{std::move(fd)};
  if (errno == EAGAIN || errno == EACCES) return HeldElsewhere{};
  return std::unexpected(last_error());
}

std::expected<std::string, std::error_code> new_key() {
  std::array<unsigned char, 32> raw{};
  for (std::size_t got = 0; got < raw.size();) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    got += std::size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char b : raw) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0xF]);
  }
  std::memset(raw.data(), 0, raw.size());
  return key;
}

std::expected<void, std::error_code> write_key_file(const std::filesystem::path& dir, std::string_view socket_name,
                                                    std::string_view key) {
  const std::filesystem::path partial = dir / (std::string(kKeyName) + ".partial");
  const file::Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(last_error());
  const std::string text = std::string(socket_name) + "\n" + std::string(key) + "\n";
  if (auto written = file::write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !written) {
    return written;
  }
  return file::replace(partial, dir / kKeyName);
}

Outcome acquire(const Config& config, std::string_view request, Handler handler, WakeFunction wake) {
  auto locked = try_lock(config.dir);
  if (!locked) {
    platform::log::warn("tandrel_instance", "cannot take the instance lock; running unguarded: {}",
                        locked.error().message());
    return Primary{};
  }
  if (std::holds_alternative<HeldElsewhere>(*locked)) return send(config, request);

  file::Fd lock = std::move(std::get<Acquired>(*locked).lock);
  auto listener = listen_for_launches(config.dir);
  std::expected<void, std::error_code> started;
  if (listener) {
    started = thread::spawn_detached("tandrel-instance", [l = std::move(*listener), prefix = config.prefix,
                                                          handler = std::move(handler), wake = std::move(wake)] {
      for (;;) {
        const file::Fd conn(::accept4(l.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn) serve(conn.get(), l.key, prefix, handler, wake);
      }
    });
  } else {
    started = std::unexpected(listener.error());
  }
  if (!started) {
    platform::log::warn("tandrel_instance", "cannot listen for other launches; running unguarded: {}",
                        started.error().message());
    return Primary{};  // the lock goes with `lock`, so a later launch can become a guarded primary
  }
  return Primary{std::move(lock)};
}

}  // namespace tandrel::instance
