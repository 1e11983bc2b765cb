// gMock matchers for std::expected results: IsOk(), IsOkAndHolds(m), ErrorIs(e).
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <type_traits>

namespace velmora_test {

template <typename E>
void print_error(const E& e, std::ostream* os) {
  if (os == nullptr) return;  // the listener is not interested in explanations
  if constexpr (requires { *os << e; }) {
    *os << e;
  } else if constexpr (requires { to_string(e); }) {
    *os << to_string(e);
  } else if constexpr (requires { e.message(); }) {
    *os << e.message();
  } else if constexpr (std::is_enum_v<E>) {
    *os << "error #" << static_cast<long long>(e);
  } else {
    *os << "an error";
  }
}

MATCHER(IsOk, negation ? "is an error" : "is a value") {
  if (arg.has_value()) return true;
  *result_listener << "holds error ";
  print_error(arg.error(), result_listener->stream());
  return false;
}

MATCHER_P(IsOkAndHolds, inner, "is a value that " + ::testing::DescribeMatcher<decltype(inner)>(inner, negation)) {
  if (!arg.has_value()) {
    *result_listener << "holds error ";
    print_error(arg.error(), result_listener->stream());
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

MATCHER_P(ErrorIs, expected_error, "is the expected error") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  if (arg.error() == expected_error) return true;
  *result_listener << "holds error ";
  print_error(arg.error(), result_listener->stream());
  return false;
}

}  // namespace velmora_test
