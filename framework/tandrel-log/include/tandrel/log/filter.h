// The log filter that users write in settings and in the environment: comma-separated directives, each a
// level name alone (every target), a target prefix alone or with "=" (every level), or "prefix=level". A
// record passes when its level is no more verbose than that of the matching directive with the longest
// prefix (the later of two equally long ones); prefixes match the start of the target as plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace tandrel::log {

struct Directive {
  std::optional<std::string> target;  // none: applies to every target
  platform::log::Level level = platform::log::Level::Error;
  bool operator==(const Directive&) const = default;
};

class Filter {
 public:
  // Malformed directives are skipped; their texts go to `malformed` when given. A text without any valid
  // directive admits errors only.
  [[nodiscard]] static Filter parse(std::string_view text, std::vector<std::string>* malformed = nullptr);

  [[nodiscard]] bool enabled(platform::log::Level level, std::string_view target) const;
  // The most verbose level any directive admits: the facade's global maximum.
  [[nodiscard]] platform::log::Level max_level() const;
  // In the order written.
  [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  // Indices into directives_, longest prefix first, later before earlier among equals: the first match wins.
  std::vector<std::size_t> by_precedence_;
};

// "off", "error", "warn", "info", "debug", "trace" in any letter case.
[[nodiscard]] std::optional<platform::log::Level> parse_level(std::string_view text);

}  // namespace tandrel::log
