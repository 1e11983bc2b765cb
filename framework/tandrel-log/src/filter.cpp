#include "tandrel/log/filter.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace tandrel::log {
namespace {

using platform::log::Level;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::size_t prefix_length(const Directive& d) { return d.target ? d.target->size() : 0; }

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 6> kNames{{
      {"off", Level::Off},
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
  }};
  for (const auto& [name, level] : kNames) {
    if (equals_ignoring_case(text, name)) return level;
  }
  return std::nullopt;
}

Filter Filter::parse(std::string_view text, std::vector<std::string>* malformed) {
  Filter f;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    const std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(part);
        f.directives_.push_back(level ? Directive{std::nullopt, *level} : Directive{std::string(part), Level::Trace});
      } else {
        const std::string_view value = part.substr(eq + 1);
        const auto level = value.empty() ? std::optional(Level::Trace) : parse_level(value);
        if (level) {
          f.directives_.push_back({std::string(part.substr(0, eq)), *level});
        } else if (malformed != nullptr) {
          malformed->emplace_back(part);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (f.directives_.empty()) f.directives_.push_back({std::nullopt, Level::Error});
  f.by_precedence_.resize(f.directives_.size());
  std::iota(f.by_precedence_.begin(), f.by_precedence_.end(), std::size_t{0});
  std::stable_sort(f.by_precedence_.begin(), f.by_precedence_.end(), [&](std::size_t a, std::size_t b) {
    const std::size_t la = prefix_length(f.directives_[a]), lb = prefix_length(f.directives_[b]);
    return la != lb ? la > lb : a > b;
  });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  for (const std::size_t i : by_precedence_) {
    const Directive& d = directives_[i];
    if (!d.target || target.starts_with(*d.target)) {
      return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(d.level);
    }
  }
  return false;
}

Level Filter::max_level() const {
  Level most = Level::Off;
  for (const Directive& d : directives_) most = std::max(most, d.level);
  return most;
}

}  // namespace tandrel::log
