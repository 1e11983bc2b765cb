// UTF-8 validation for the whole tree: the schema runtime's string fields, the stanza codec's texts and the
// framework's file and channel texts all use it, so they agree on what valid text is (no overlong forms, no
// surrogates, nothing above U+10FFFF). No dependency: every layer may include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform::utf8 {

// Where validation stopped: the bytes before `valid_up_to` are valid; `error_len` is the length of the
// bad sequence there, or none when the input ends inside a sequence that was valid so far.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

// None when `bytes` is valid UTF-8.
[[nodiscard]] std::optional<Utf8Fault> find_utf8_fault(std::span<const std::uint8_t> bytes) noexcept;

// True when `text` is valid UTF-8.
[[nodiscard]] inline bool is_valid(std::string_view text) noexcept {
  return !find_utf8_fault({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace platform::utf8
