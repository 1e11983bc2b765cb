#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "channel_internal.h"
#include "platform/log/log.h"
#include "tandrel/file/atomic_write.h"
#include "tandrel/instance/instance.h"
#include "platform/utf8/utf8.h"

namespace tandrel::instance {
namespace {

using namespace instance_internal;

class RequestCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tandrel_instance"; }
  std::string message(int code) const override {
    switch (RequestErrc(code)) {
      case RequestErrc::NotOneLine:
        return "a request is one line";
      case RequestErrc::KeyFileDamaged:
        return "the instance key file is damaged";
      case RequestErrc::NotUtf8:
        return "stream did not contain valid UTF-8";
      case RequestErrc::Declined:
        return "the running copy declined the request";
      case RequestErrc::NotTheApp:
        return "the channel is not the app's";
    }
    return "unknown instance error";
  }
};

// The first line without its line feed and one carriage return before it; the rest after it.
std::string_view take_line(std::string_view& text) {
  const auto lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool plain_name(std::string_view s) { return !s.empty() && s != "." && s != ".." && s.find('/') == s.npos; }

struct KeyFile {
  std::string socket_name;
  std::string key;
};

std::expected<KeyFile, std::error_code> read_key_file(const std::filesystem::path& dir) {
  const file::Fd fd(::open((dir / kKeyName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  std::string content;
  char buf[512];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    content.append(buf, std::size_t(n));
    if (content.size() > kMaxExchange) return std::unexpected(make_error_code(RequestErrc::KeyFileDamaged));
  }
  if (!platform::utf8::is_valid(content)) return std::unexpected(make_error_code(RequestErrc::NotUtf8));
  std::string_view rest(content);
  const std::string_view name = take_line(rest);
  const bool has_key_line = !rest.empty();
  const std::string_view key = take_line(rest);
  if (!plain_name(name) || !has_key_line) return std::unexpected(make_error_code(RequestErrc::KeyFileDamaged));
  return KeyFile{std::string(name), std::string(key)};
}

}  // namespace

const std::error_category& request_category() noexcept {
  static const RequestCategory category;
  return category;
}

std::error_code make_error_code(RequestErrc e) noexcept { return {int(e), request_category()}; }

std::expected<std::string, std::error_code> request(const Config& config, std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return std::unexpected(make_error_code(RequestErrc::NotOneLine));
  auto key_file = read_key_file(config.dir);
  if (!key_file) return std::unexpected(key_file.error());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (config.dir / key_file->socket_name).string();
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const file::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(last_error());
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(last_error());
  }
  if (!set_timeouts(sock.get(), std::chrono::milliseconds(5000))) return std::unexpected(last_error());

  const std::string message = key_file->key + "\n" + config.prefix + std::string(text) + "\n";
  for (std::string_view out = message; !out.empty();) {
    const ssize_t n = ::send(sock.get(), out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? last_error() : file::make_error_code(file::FileErrc::WriteZero));
    out.remove_prefix(std::size_t(n));
  }
  std::string answer;
  char buf[4096];
  while (answer.size() < kMaxExchange) {
    const ssize_t n = ::recv(sock.get(), buf, std::min(sizeof buf, kMaxExchange - answer.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    answer.append(buf, std::size_t(n));
  }
  if (!platform::utf8::is_valid(answer)) return std::unexpected(make_error_code(RequestErrc::NotUtf8));
  std::string_view rest(answer);
  const std::string_view line = take_line(rest);
  if (line == declined_answer(config.prefix)) return std::unexpected(make_error_code(RequestErrc::Declined));
  if (!line.starts_with(config.prefix)) return std::unexpected(make_error_code(RequestErrc::NotTheApp));
  return std::string(line.substr(config.prefix.size()));
}

Outcome send(const Config& config, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + config.timeout;
  for (;;) {
    auto answer = request(config, text);
    if (answer) return Answered{std::move(*answer)};
    if (answer.error() == RequestErrc::Declined) return Declined{};
    if (answer.error() == RequestErrc::NotOneLine) {
      platform::log::warn("tandrel_instance", "cannot hand the request over: {}", answer.error().message());
      return NoAnswer{};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      platform::log::warn("tandrel_instance", "the running instance did not answer: {}", answer.error().message());
      return NoAnswer{};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tandrel::instance

namespace tandrel::instance_internal {

std::string declined_answer(std::string_view prefix) {
  if (prefix.ends_with(':')) prefix.remove_suffix(1);
  return std::string(prefix) + "!declined";
}

bool set_timeouts(int fd, std::chrono::microseconds t) noexcept {
  t = std::max(t, std::chrono::microseconds(1000));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

}  // namespace tandrel::instance_internal
