#pragma once

#include <string_view>

namespace tandrel::shell_internal {

// The application's mark: a speech bubble on a green disc, 128 x 128 units.
inline constexpr std::string_view kAppIconSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">)"
    R"(<circle cx="64" cy="64" r="62" fill="#00a884"/>)"
    R"(<path d="M36 40h56a10 10 0 0 1 10 10v26a10 10 0 0 1-10 10H58l-16 14v-14h-6a10 10 0 0 1-10-10V50a10 10 0 0 1)"
    R"( 10-10z" fill="#ffffff" stroke="#0e2a23" stroke-width="4" stroke-linejoin="round"/></svg>)";

}  // namespace tandrel::shell_internal
