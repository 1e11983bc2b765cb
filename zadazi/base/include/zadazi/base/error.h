// The interface every error of the tree offers, seen through an `ErrorRef`, in this order: display (the
// message), debug form, source (the wrapped error), type identity, description, cause and provide.
//
// A typed error is a plain value declared beside the code that raises it. It is seen through this
// interface when it has
//   message()                    its display text: a member, or a free function found by argument-dependent
//                                lookup (for enums), returning text;
//   debug_string()               optional (member or free): its structural dump; the message when absent;
//   source()                     optional member: an ErrorRef to the error it wraps; none when absent
//                                (error_source(error), a free function, for types with a field of that name);
//   append_redacted(out, error)  optional free function: its protocol-safe one-line text. Only the types
//                                that the redacted form writes by their own text define it.
// Nothing here allocates except the text the caller asks for.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

namespace zadazi::base {

// Identity of a concrete type, used to test and recover the type behind an ErrorRef.
class TypeId {
 public:
  template <class T>
  static constexpr TypeId of() noexcept {
    return TypeId(&kTag<std::remove_cvref_t<T>>);
  }
  friend constexpr bool operator==(TypeId, TypeId) noexcept = default;

 private:
  template <class T>
  static constexpr char kTag = 0;
  constexpr explicit TypeId(const void* tag) noexcept : tag_(tag) {}
  const void* tag_;
};

class ErrorRef;

struct ErrorVTable {
  TypeId type;
  void (*display)(const void*, std::string&);
  void (*debug)(const void*, std::string&);
  ErrorRef (*source)(const void*);
  void (*redacted)(const void*, std::string&);  // null: the type has no protocol-safe text of its own
};

// The hook of `provide`: every type in the system supplies nothing.
struct ErrorRequest {};

namespace error_internal {

template <class T>
concept MemberMessage = requires(const T& e, std::string& out) {
  out.append(e.message());
};
template <class T>
concept FreeMessage = requires(const T& e, std::string& out) {
  out.append(message(e));
};
template <class T>
concept MemberDebug = requires(const T& e, std::string& out) {
  out.append(e.debug_string());
};
template <class T>
concept FreeDebug = requires(const T& e, std::string& out) {
  out.append(debug_string(e));
};
template <class T>
concept MemberSource = requires(const T& e) {
  { e.source() } -> std::same_as<ErrorRef>;
};
template <class T>
concept FreeSource = requires(const T& e) {
  { error_source(e) } -> std::same_as<ErrorRef>;
};
template <class T>
concept FreeRedacted = requires(const T& e, std::string& out) {
  append_redacted(out, e);
};

}  // namespace error_internal

template <class T>
concept ErrorValue = !std::is_pointer_v<T> && (error_internal::MemberMessage<T> || error_internal::FreeMessage<T>);

// A borrowed view of one error through the common interface; empty means "no error" (a missing source).
class ErrorRef {
 public:
  constexpr ErrorRef() noexcept = default;
  constexpr ErrorRef(const void* object, const ErrorVTable* vtable) noexcept : object_(object), vtable_(vtable) {}
  template <ErrorValue T>
  static ErrorRef of(const T& error) noexcept;

  explicit operator bool() const noexcept { return vtable_ != nullptr; }

  // 1. display
  void append_message(std::string& out) const { vtable_->display(object_, out); }
  std::string message() const;
  // 2. debug form
  void append_debug(std::string& out) const { vtable_->debug(object_, out); }
  std::string debug_string() const;
  // 3. source
  ErrorRef source() const { return vtable_->source(object_); }
  // 4. type identity
  TypeId type_id() const noexcept { return vtable_->type; }
  // 5. description
  static constexpr std::string_view description() noexcept { return "description() is deprecated; use Display"; }
  // 6. cause: the same answer as source
  ErrorRef cause() const { return source(); }
  // 7. provide
  void provide(ErrorRequest&) const noexcept {}

  template <class T>
  bool is() const noexcept {
    return vtable_ != nullptr && vtable_->type == TypeId::of<T>();
  }
  template <class T>
  const T* downcast() const noexcept {
    return is<T>() ? static_cast<const T*>(object_) : nullptr;
  }
  bool has_redacted_form() const noexcept { return vtable_ != nullptr && vtable_->redacted != nullptr; }
  void append_redacted_form(std::string& out) const { vtable_->redacted(object_, out); }

  const void* object() const noexcept { return object_; }
  friend bool operator==(const ErrorRef& a, const ErrorRef& b) noexcept {
    return a.object_ == b.object_ && a.vtable_ == b.vtable_;
  }

 private:
  const void* object_ = nullptr;
  const ErrorVTable* vtable_ = nullptr;
};

namespace error_internal {

template <class T>
void display(const void* p, std::string& out) {
  const T& e = *static_cast<const T*>(p);
  if constexpr (MemberMessage<T>) {
    out.append(e.message());
  } else {
    out.append(message(e));
  }
}
template <class T>
void debug(const void* p, std::string& out) {
  const T& e = *static_cast<const T*>(p);
  if constexpr (MemberDebug<T>) {
    out.append(e.debug_string());
  } else if constexpr (FreeDebug<T>) {
    out.append(debug_string(e));
  } else {
    display<T>(p, out);
  }
}
template <class T>
ErrorRef source(const void* p) {
  if constexpr (MemberSource<T>) {
    return static_cast<const T*>(p)->source();
  } else if constexpr (FreeSource<T>) {
    return error_source(*static_cast<const T*>(p));
  } else {
    return {};
  }
}
template <class T>
void redacted(const void* p, std::string& out) {
  append_redacted(out, *static_cast<const T*>(p));
}

template <class T>
constexpr auto redacted_hook() noexcept -> void (*)(const void*, std::string&) {
  if constexpr (FreeRedacted<T>) {
    return &redacted<T>;
  } else {
    return nullptr;
  }
}

template <class T>
inline constexpr ErrorVTable kVTable{TypeId::of<T>(), &display<T>, &debug<T>, &source<T>, redacted_hook<T>()};

}  // namespace error_internal

template <ErrorValue T>
ErrorRef ErrorRef::of(const T& error) noexcept {
  return ErrorRef(&error, &error_internal::kVTable<T>);
}

// The links of a chain: the error, then its source, then that one's source, until a link has none.
class ErrorChain {
 public:
  class iterator {
   public:
    using value_type = ErrorRef;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(ErrorRef at) : at_(at) {}
    ErrorRef operator*() const { return at_; }
    iterator& operator++() {
      at_ = at_.source();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    ErrorRef at_;
  };
  explicit ErrorChain(ErrorRef first) : first_(first) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(); }

 private:
  ErrorRef first_;
};
inline ErrorChain chain(ErrorRef first) { return ErrorChain(first); }

// The first link whose type is T, or null.
template <class T>
const T* find_in_chain(ErrorRef first) {
  for (ErrorRef link : chain(first)) {
    if (const T* found = link.downcast<T>()) return found;
  }
  return nullptr;
}

// "outer: next: ...": every link's message joined by ": ".
void append_chain_text(std::string& out, ErrorRef first);
std::string chain_text(ErrorRef first);

// Pieces of the structural debug forms.
// A text in double quotes with the standard escapes (quote, backslash, control characters; bytes that are
// not UTF-8 as \x{..}).
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);
// "None", or "Some(" + inner + ")".
void append_optional_debug(std::string& out, const std::string* inner);
// The short debug form of a duration: "1.5s", "180s", "250ms", "12.5µs", "7ns".
void append_duration_debug(std::string& out, std::uint64_t seconds, std::uint32_t nanos);

// "Name { a: 1, b: \"x\" }", or "Name" without fields.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name);
  DebugStruct& field(std::string_view name, std::string_view debug_text);
  DebugStruct& field(std::string_view name, ErrorRef error);
  void finish();

 private:
  std::string& out_;
  bool any_ = false;
};
// "Name(inner)".
void append_debug_tuple(std::string& out, std::string_view name, std::string_view inner);

}  // namespace zadazi::base
