// DynError: the dynamic error value that operations return where failures of several kinds meet, where a
// sentence of context is added on the way up, or where a failure only needs to be reported. It is one
// pointer wide, owns one heap record, and is moved, never copied. The record holds one concrete value:
//   - a message (static text, or owned text formatted at the failure site);
//   - a typed error converted in (any ErrorValue: implicit conversion, so TRY passes typed errors up);
//   - an ErrorWithContext: a context text around a typed error or around another DynError;
//   - a message-only error made from an absent value;
// and, when the environment asks for it (VELMORA_LIB_BACKTRACE, else VELMORA_BACKTRACE, set and not "0"),
// the stack trace captured when it was made. Context over a DynError keeps the inner trace.
//
//   return make_error("the host resolved to no address");           // static, no allocation for the text
//   return make_error("{} resolved to no address", host);           // owned, formatted here only
//   TRY_CONTEXT(store.flush(), "failed to flush prekey watermarks");  // context on the way up
//   auto r = with_context(step(), [&] { return fmt::format("refresh for {}", jid); });
//
// Writing out: message() (the outermost link), alternate() (every link joined by ": ", also "{:#}"),
// debug_string() (the multi-line report with "Caused by:" and the trace), structure_string() (the
// structural dump of the concrete value). Searching: is/downcast_ref (values held directly by the record,
// looking into a context's parts), downcast (take the value out), find_in_chain (by type along the chain).
#pragma once

#include <fmt/core.h>

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zadazi/base/error.h"
#include "zadazi/base/io_error.h"

namespace zadazi::base {

// A text that lives for the whole run: only string literals and constant arrays convert to it.
class StaticText {
 public:
  template <std::size_t N>
  consteval StaticText(const char (&text)[N]) noexcept : text_(text, N - 1) {}  // NOLINT: implicit on purpose
  // For texts the caller knows to be static (entries of constant tables).
  static constexpr StaticText from_static(std::string_view text) noexcept { return StaticText(text, 0); }
  constexpr std::string_view view() const noexcept { return text_; }

 private:
  constexpr StaticText(std::string_view text, int) noexcept : text_(text) {}
  std::string_view text_;
};

class DynError;

namespace error_internal {

template <class T>
concept Owned = std::same_as<std::remove_cvref_t<T>, std::string>;
template <class T>
concept Typed = ErrorValue<std::remove_cvref_t<T>> && !std::same_as<std::remove_cvref_t<T>, DynError>;

class Backtrace;
struct BacktraceDeleter {
  void operator()(Backtrace* trace) const noexcept;
};

struct Record {
  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  virtual ~Record();
  // The concrete value through the error interface.
  virtual ErrorRef view() const noexcept = 0;
  // The first value of that type held directly (a context's text or inner error included), or null.
  virtual void* find(TypeId type) noexcept = 0;
  // A context over a DynError: the inner record, whose trace stands for this one.
  virtual const Record* inner() const noexcept { return nullptr; }
  std::unique_ptr<Backtrace, BacktraceDeleter> trace;
};

void capture_trace(Record& record);

template <class T>
struct ValueRecord final : Record {
  template <class U>
  explicit ValueRecord(U&& v) : value(std::forward<U>(v)) {}
  ErrorRef view() const noexcept override { return ErrorRef::of(value); }
  void* find(TypeId type) noexcept override { return type == TypeId::of<T>() ? &value : nullptr; }
  T value;
};

enum class TextForm : std::uint8_t { Message, Absent };
Record* new_text_record(std::string_view static_text, TextForm form);
Record* new_text_record(std::string owned_text);
const Record* record_of(const DynError& e) noexcept;
Record* record_of(DynError& e) noexcept;

}  // namespace error_internal

// A context text joined to an inner error (a typed error or a DynError). Display: the context alone;
// source: the inner error (for a DynError, the value inside it); debug: Error { context: "...", source: ... }.
template <class C, class E>
struct ErrorWithContext {
  static_assert(std::same_as<C, std::string_view> || std::same_as<C, std::string>);
  C context;
  E error;

  std::string_view message() const noexcept { return context; }
  std::string debug_string() const;
  ErrorRef source() const noexcept;
};

class [[nodiscard]] DynError {
 public:
  // A typed error converted in; captures a trace when traces are on.
  template <error_internal::Typed E>
  DynError(E&& error)  // NOLINT: implicit, like the conversion of a failure on the way up
      : record_(new error_internal::ValueRecord<std::remove_cvref_t<E>>(std::forward<E>(error))) {
    error_internal::capture_trace(*record_);
  }
  DynError(DynError&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  DynError& operator=(DynError&& other) noexcept {
    if (this != &other) {
      reset();
      record_ = std::exchange(other.record_, nullptr);
    }
    return *this;
  }
  DynError(const DynError&) = delete;
  DynError& operator=(const DynError&) = delete;
  ~DynError() { reset(); }

  // The concrete value through the error interface.
  ErrorRef view() const noexcept { return record_->view(); }
  ErrorChain chain() const noexcept { return ErrorChain(view()); }

  // Plain display: the outermost link's message.
  std::string message() const;
  // Every link's message joined by ": ".
  std::string alternate() const;
  // The report: the message; "Caused by:" and the further links; "Stack backtrace:" and the trace.
  std::string debug_string() const;
  // The structural dump of the concrete value.
  std::string structure_string() const;
  // The captured trace as text, empty when none was captured.
  std::string backtrace_text() const;

  template <class T>
  bool is() const noexcept {
    return record_->find(TypeId::of<T>()) != nullptr;
  }
  template <class T>
  const T* downcast_ref() const noexcept {
    return static_cast<const T*>(record_->find(TypeId::of<T>()));
  }
  template <class T>
  T* downcast_mut() noexcept {
    return static_cast<T*>(record_->find(TypeId::of<T>()));
  }
  // Takes a value of that type out and drops the rest; gives the DynError back when it holds none.
  template <class T>
  std::expected<T, DynError> downcast() && {
    T* found = downcast_mut<T>();
    if (found == nullptr) return std::unexpected(std::move(*this));
    T out = std::move(*found);
    reset();
    return out;
  }

 private:
  friend const error_internal::Record* error_internal::record_of(const DynError&) noexcept;
  friend error_internal::Record* error_internal::record_of(DynError&) noexcept;
  template <class C>
  friend class ContextAdder;
  template <class T>
  friend std::expected<T, DynError> ok_or(std::optional<T>&& value, StaticText text);
  friend DynError make_error(StaticText text);
  template <error_internal::Owned S>
  friend DynError make_error(S&& text);

  explicit DynError(error_internal::Record* record) noexcept : record_(record) {}
  void reset() noexcept;

  error_internal::Record* record_;
};
static_assert(sizeof(DynError) == sizeof(void*));

// A message value from static text: no allocation for the text, no formatting.
inline DynError make_error(StaticText text) {
  return DynError(error_internal::new_text_record(text.view(), error_internal::TextForm::Message));
}
// A message value from owned text.
template <error_internal::Owned S>
DynError make_error(S&& text) {
  return DynError(error_internal::new_text_record(std::string(std::forward<S>(text))));
}
// A message formatted at the failure site (a format without arguments is the static overload above).
template <class... A>
requires(sizeof...(A) > 0) DynError make_error(fmt::format_string<A...> format, A&&... args) {
  return make_error(fmt::format(format, std::forward<A>(args)...));
}

// Adds a context to an error: a typed error becomes an ErrorWithContext with a new trace; a DynError
// becomes the inner error of one and keeps its own trace. Use as the converter of TRY_WITH.
template <class C>
class ContextAdder {
 public:
  explicit ContextAdder(C context) : context_(std::move(context)) {}
  template <class E>
  requires error_internal::Typed<E> || std::same_as<std::remove_cvref_t<E>, DynError> DynError
  operator()(E&& error) && {
    return wrap(resolve(), std::forward<E>(error));
  }
  template <class E>
  requires error_internal::Typed<E> || std::same_as<std::remove_cvref_t<E>, DynError> DynError
  operator()(E&& error) const& {
    return wrap(resolve(), std::forward<E>(error));
  }

 private:
  template <class T, class E>
  struct Record final : error_internal::Record {
    Record(T c, E&& e) : value{std::move(c), std::move(e)} {}
    ErrorRef view() const noexcept override { return ErrorRef::of(value); }
    void* find(TypeId type) noexcept override {
      if (type == TypeId::of<T>()) return &value.context;
      if constexpr (std::same_as<E, DynError>) {
        return error_internal::record_of(value.error)->find(type);
      } else {
        return type == TypeId::of<E>() ? &value.error : nullptr;
      }
    }
    const error_internal::Record* inner() const noexcept override {
      if constexpr (std::same_as<E, DynError>) {
        return error_internal::record_of(value.error);
      } else {
        return nullptr;
      }
    }
    ErrorWithContext<T, E> value;
  };

  auto resolve() const {
    if constexpr (std::invocable<const C&>) {
      return std::string(context_());
    } else {
      return context_;
    }
  }
  template <class T, class E>
  static DynError wrap(T text, E&& error) {
    using Inner = std::remove_cvref_t<E>;
    auto* record = new Record<T, Inner>(std::move(text), Inner(std::forward<E>(error)));
    if constexpr (!std::same_as<Inner, DynError>) error_internal::capture_trace(*record);
    return DynError(record);
  }

  C context_;
};

// A fixed context (stored only on failure).
inline ContextAdder<std::string_view> context(StaticText text) { return ContextAdder<std::string_view>(text.view()); }
// An owned context.
template <error_internal::Owned S>
ContextAdder<std::string> context(S&& text) {
  return ContextAdder<std::string>(std::string(std::forward<S>(text)));
}
// A context computed by a callback, which runs only on failure.
template <class F>
requires std::invocable < const std::remove_cvref_t<F>
& > &&std::convertible_to<std::invoke_result_t<const std::remove_cvref_t<F>&>, std::string>
        ContextAdder<std::remove_cvref_t<F>> context(F&& make_text) {
  return ContextAdder<std::remove_cvref_t<F>>(std::forward<F>(make_text));
}
template <class E>
DynError add_context(StaticText text, E&& error) {
  return context(text)(std::forward<E>(error));
}
template <error_internal::Owned S, class E>
DynError add_context(S&& text, E&& error) {
  return context(std::forward<S>(text))(std::forward<E>(error));
}

namespace error_internal {
template <class T, class E, class C>
std::expected<T, DynError> apply_context(std::expected<T, E>&& result, ContextAdder<C>&& adder) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(std::move(adder)(std::move(result).error()));
}
}  // namespace error_internal

// The result with its failure (only) put under a context: fixed, owned, or made by a callback on failure.
template <class T, class E>
std::expected<T, DynError> with_context(std::expected<T, E>&& result, StaticText text) {
  return error_internal::apply_context(std::move(result), context(text));
}
template <class T, class E, class C>
requires(!std::convertible_to<C, StaticText>) std::expected<T, DynError> with_context(std::expected<T, E>&& result,
                                                                                      C&& text) {
  return error_internal::apply_context(std::move(result), context(std::forward<C>(text)));
}

// The value, or a message-only failure with the text when it is absent.
template <class T>
std::expected<T, DynError> ok_or(std::optional<T>&& value, StaticText text) {
  if (value) return std::move(*value);
  DynError e(error_internal::new_text_record(text.view(), error_internal::TextForm::Absent));
  error_internal::capture_trace(*e.record_);
  return std::unexpected(std::move(e));
}

template <class C, class E>
ErrorRef ErrorWithContext<C, E>::source() const noexcept {
  if constexpr (std::same_as<E, DynError>) {
    return error.view();
  } else {
    return ErrorRef::of(error);
  }
}

template <class C, class E>
std::string ErrorWithContext<C, E>::debug_string() const {
  std::string out;
  std::string inner;
  source().append_debug(inner);
  DebugStruct(out, "Error").field("context", ::zadazi::base::quoted(context)).field("source", inner).finish();
  return out;
}

template <class T>
const T* find_in_chain(const DynError& error) {
  return find_in_chain<T>(error.view());
}
// As find_in_chain, but an I/O error carrying a custom payload is also matched by the payload's type, and
// the payload is returned.
template <class T>
const T* find_in_chain_through_io(ErrorRef first) {
  for (ErrorRef link : chain(first)) {
    if (const T* found = link.downcast<T>()) return found;
    if (const auto* io = link.downcast<IoError>()) {
      if (const T* found = io->payload_as<T>()) return found;
    }
  }
  return nullptr;
}
template <class T>
const T* find_in_chain_through_io(const DynError& error) {
  return find_in_chain_through_io<T>(error.view());
}

// The one-line form in which protocol errors show a foreign error: an I/O error as "I/O {kind} (os=...)";
// a type with a protocol-safe text of its own by that text; anything else as "external error", followed by
// its sources in the same way (at most 7, then ": ...").
void append_redacted_error_text(std::string& out, ErrorRef error);
std::string redacted_error_text(ErrorRef error);
inline std::string redacted_error_text(const DynError& error) { return redacted_error_text(error.view()); }

namespace error_internal {
inline const Record* record_of(const DynError& e) noexcept { return e.record_; }
inline Record* record_of(DynError& e) noexcept { return e.record_; }
}  // namespace error_internal

}  // namespace zadazi::base

// "{}" writes the plain display, "{:#}" the alternate one.
template <>
struct fmt::formatter<zadazi::base::DynError> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const zadazi::base::DynError& e, Ctx& ctx) const {
    std::string text = alternate ? e.alternate() : e.message();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
