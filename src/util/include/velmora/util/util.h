// Small helpers of the application, each with one rule: hexadecimal text of stored hashes, the account-id
// check, and list helpers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::util {

// Two lower-case digits per byte.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);
// Two digits of either case per byte; an odd length or any other character gives none.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// A positive decimal number without a leading zero, ASCII digits only: safe as a folder name.
[[nodiscard]] bool is_account_id(std::string_view text) noexcept;

// The names whose path in `folder` exists (its metadata can be read), in list order.
[[nodiscard]] std::vector<std::string_view> existing_names(const std::filesystem::path& folder,
                                                           std::span<const std::string_view> names);

// The requested ids that are not among the confirmed ones, in request order, duplicates kept.
[[nodiscard]] std::vector<std::string> members_not_added(std::span<const std::string> requested,
                                                         std::span<const std::string> confirmed);

// Fills the buffer from the operating system's generator; stops the program with "the system random
// generator is unavailable" when it cannot.
void fill_os_random(std::span<std::uint8_t> out);

// The whole file, refused beyond `max_size` bytes (file_too_large).
[[nodiscard]] std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path,
                                                                         std::size_t max_size);

// Trims the characters with the Unicode White_Space property at both ends of UTF-8 text.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace velmora::util
