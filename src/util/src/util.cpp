#include "velmora/util/util.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/log/log.h"

namespace velmora::util {
namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point that starts at `i` and its length; malformed bytes count as one non-space unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t c = len == 1 ? b : (b & (0x7F >> len));
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, len};
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool is_account_id(std::string_view text) noexcept {
  if (text.empty() || text[0] < '1' || text[0] > '9') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> existing_names(const std::filesystem::path& folder,
                                             std::span<const std::string_view> names) {
  std::vector<std::string_view> out;
  for (auto name : names) {
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) == 0) out.push_back(name);
  }
  return out;
}

std::vector<std::string> members_not_added(std::span<const std::string> requested,
                                           std::span<const std::string> confirmed) {
  std::vector<std::string> out;
  for (const auto& id : requested) {
    if (std::find(confirmed.begin(), confirmed.end(), id) == confirmed.end()) out.push_back(id);
  }
  return out;
}

void fill_os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      platform::log::panic("the system random generator is unavailable");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path, std::size_t max_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string out;
  char buf[16384];
  std::error_code failure;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::error_code(errno, std::system_category());
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_size) {
      failure = std::make_error_code(std::errc::file_too_large);
      break;
    }
  }
  ::close(fd);
  if (failure) return std::unexpected(failure);
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = begin;
  // Walk forward remembering where the last non-space code point ended.
  for (std::size_t i = begin; i < text.size();) {
    auto [c, len] = decode_at(text, i);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velmora::util
