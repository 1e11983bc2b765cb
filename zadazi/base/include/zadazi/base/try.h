// Early return on failure for functions that return std::expected: one helper for the whole tree.
//
//   TRY(step());                         // returns step()'s error from the enclosing function
//   TRY_WITH(step(), Error::from_io);    // returns Error::from_io(error): the caller's error, with context
//   TRY_ASSIGN(value, read());           // declares `value` as read()'s value, or returns its error
//   TRY_ASSIGN_WITH(value, read(), Error::from_io);
//   TRY_CONTEXT(flush(), "failed to flush prekey watermarks");   // returns a DynError with that context
//   TRY_ASSIGN_CONTEXT(list, refresh(jid), [&] { return fmt::format("refresh for {}", jid); });
//
// The _CONTEXT forms need zadazi/base/dyn_error.h: the context is a string literal, an owned std::string, or
// a callback that makes the text and runs only on failure; the error becomes the inner error of the context
// (a DynError keeps its chain and trace).
//
// Coroutines use the CO_ forms, which co_return instead. The expression is evaluated once; the error is
// moved into the converter (or returned as it is). TRY_ASSIGN declares a variable in the enclosing scope,
// so it is a statement, not an expression.
#pragma once

#include <expected>
#include <utility>

namespace zadazi::base::try_internal {

struct Pass {
  template <typename E>
  constexpr E&& operator()(E&& error) const noexcept {
    return std::forward<E>(error);
  }
};
inline constexpr Pass pass{};

}  // namespace zadazi::base::try_internal

#define ZADAZI_TRY_CAT2(a, b) a##b
#define ZADAZI_TRY_CAT(a, b) ZADAZI_TRY_CAT2(a, b)
#define ZADAZI_TRY_NAME ZADAZI_TRY_CAT(zadazi_try_result_, __COUNTER__)

#define ZADAZI_TRY_IMPL(ret, tmp, expr, context)                    \
  do {                                                              \
    auto&& tmp = (expr);                                            \
    if (!tmp) ret std::unexpected(context(std::move(tmp).error())); \
  } while (false)

#define ZADAZI_TRY_ASSIGN_IMPL(ret, tmp, var, expr, context)      \
  auto&& tmp = (expr);                                            \
  if (!tmp) ret std::unexpected(context(std::move(tmp).error())); \
  auto var = std::move(*tmp)

#define TRY_WITH(expr, context) ZADAZI_TRY_IMPL(return, ZADAZI_TRY_NAME, expr, context)
#define TRY(...) TRY_WITH((__VA_ARGS__), ::zadazi::base::try_internal::pass)
#define TRY_ASSIGN_WITH(var, expr, context) ZADAZI_TRY_ASSIGN_IMPL(return, ZADAZI_TRY_NAME, var, expr, context)
#define TRY_ASSIGN(var, ...) TRY_ASSIGN_WITH(var, (__VA_ARGS__), ::zadazi::base::try_internal::pass)

#define TRY_CONTEXT(expr, text) TRY_WITH(expr, ::zadazi::base::context(text))
#define TRY_ASSIGN_CONTEXT(var, expr, text) TRY_ASSIGN_WITH(var, expr, ::zadazi::base::context(text))

#define CO_TRY_WITH(expr, context) ZADAZI_TRY_IMPL(co_return, ZADAZI_TRY_NAME, expr, context)
#define CO_TRY(...) CO_TRY_WITH((__VA_ARGS__), ::zadazi::base::try_internal::pass)
#define CO_TRY_ASSIGN_WITH(var, expr, context) ZADAZI_TRY_ASSIGN_IMPL(co_return, ZADAZI_TRY_NAME, var, expr, context)
#define CO_TRY_ASSIGN(var, ...) CO_TRY_ASSIGN_WITH(var, (__VA_ARGS__), ::zadazi::base::try_internal::pass)
#define CO_TRY_CONTEXT(expr, text) CO_TRY_WITH(expr, ::zadazi::base::context(text))
#define CO_TRY_ASSIGN_CONTEXT(var, expr, text) CO_TRY_ASSIGN_WITH(var, expr, ::zadazi::base::context(text))
