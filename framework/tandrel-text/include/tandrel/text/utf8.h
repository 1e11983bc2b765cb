// Checks of text that comes from outside the program (the environment, files, sockets).
#pragma once

#include <string_view>

namespace tandrel::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no cut sequences.
[[nodiscard]] bool valid_utf8(std::string_view s) noexcept;

}  // namespace tandrel::text
