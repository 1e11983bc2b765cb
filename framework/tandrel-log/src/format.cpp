#include <fmt/format.h>

#include <array>
#include <ctime>

#include "format_internal.h"
#include "tandrel/log/logger.h"

namespace tandrel::log {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence at s[i] and its code point; a broken sequence is one byte of no space.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    c = 0xFFFD;
    return 1;
  }
  c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      c = 0xFFFD;
      return 1;
    }
    c = (c << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode_at(text, i, c);
    if (is_unicode_space(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::filesystem::path previous_path(const std::filesystem::path& log_file) {
  const std::string name = log_file.filename().string();
  const auto dot = name.rfind('.');
  std::string renamed;
  if (dot == std::string::npos || dot == 0 || name == "..") {
    renamed = name + ".previous";
  } else {
    renamed = name.substr(0, dot) + ".previous" + name.substr(dot);
  }
  return log_file.parent_path() / renamed;
}

void format_record(const platform::log::Record& record, const Rewrite& rewrite, std::string& out) {
  const auto now = std::chrono::system_clock::now();
  std::optional<std::string> replaced;
  if (rewrite) replaced = rewrite(record, record.message);
  out.push_back('[');
  log_internal::append_utc_seconds(now, out);
  out.push_back(' ');
  out.append(platform::log::level_name(record.level));
  out.push_back(' ');
  out.append(record.target);
  out.append("] ");
  out.append(replaced ? std::string_view(*replaced) : record.message);
  out.push_back('\n');
}

}  // namespace tandrel::log

namespace tandrel::log_internal {
namespace {

// Records come in bursts within one second: keep that second's text per thread.
struct SecondCache {
  std::time_t second = -1;
  std::array<char, 21> text{};
};
thread_local SecondCache t_second;

}  // namespace

void append_utc_seconds(std::chrono::system_clock::time_point t, std::string& out) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t s = std::chrono::system_clock::to_time_t(secs);
  if (s != t_second.second) {
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    fmt::format_to_n(t_second.text.data(), t_second.text.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    t_second.second = s;
  }
  out.append(t_second.text.data(), 20);
}

void append_utc_precise(std::chrono::system_clock::time_point t, std::string& out) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string whole;
  append_utc_seconds(secs, whole);
  whole.pop_back();  // the "Z" goes after the fraction
  out.append(whole);
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count() / 100;
  if (ticks != 0) {
    std::string digits = fmt::format("{:07}", ticks);
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out.append(digits);
  }
  out.push_back('Z');
}

}  // namespace tandrel::log_internal
