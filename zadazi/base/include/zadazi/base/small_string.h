// SmallString: a text of bytes that keeps up to 24 bytes inline and longer texts on the heap. It can also
// refer to bytes it does not own (literals, token tables, a received frame): `unowned` texts cost no
// allocation, and their referent must outlive every copy of them.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace zadazi::base {

class SmallString {
 public:
  static constexpr std::size_t kInlineCapacity = 24;

  SmallString() noexcept { inline_[0] = '\0'; }
  SmallString(std::string_view text) { assign(text); }  // NOLINT: implicit by design, like std::string
  SmallString(const char* text) : SmallString(std::string_view(text)) {}
  SmallString(const std::string& text) : SmallString(std::string_view(text)) {}

  // A text that refers to `text` without copying it. The bytes must outlive the result and its copies.
  static SmallString unowned(std::string_view text) noexcept {
    SmallString s;
    s.ext_.ptr = const_cast<char*>(text.data());
    s.ext_.cap = 0;
    s.size_ = static_cast<std::uint32_t>(text.size());
    s.mode_ = Mode::Unowned;
    return s;
  }

  // Makes this text refer to `text` without copying it (same rule as `unowned`).
  void set_unowned(std::string_view text) noexcept {
    release();
    ext_.ptr = const_cast<char*>(text.data());
    ext_.cap = 0;
    size_ = static_cast<std::uint32_t>(text.size());
    mode_ = Mode::Unowned;
  }

  SmallString(const SmallString& other) {
    if (other.mode_ == Mode::Unowned) {
      ext_ = other.ext_;
      size_ = other.size_;
      mode_ = Mode::Unowned;
    } else {
      assign(other.view());
    }
  }
  SmallString(SmallString&& other) noexcept { steal(other); }
  SmallString& operator=(const SmallString& other) {
    if (this != &other) {
      SmallString copy(other);
      release();
      steal(copy);
    }
    return *this;
  }
  SmallString& operator=(SmallString&& other) noexcept {
    if (this != &other) {
      release();
      steal(other);
    }
    return *this;
  }
  SmallString& operator=(std::string_view text) {
    SmallString copy(text);
    release();
    steal(copy);
    return *this;
  }
  ~SmallString() { release(); }

  const char* data() const noexcept { return mode_ == Mode::Inline ? inline_ : ext_.ptr; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }

  // True when the bytes live inside the object (no heap, no referent).
  bool is_inline() const noexcept { return mode_ == Mode::Inline; }
  bool is_heap() const noexcept { return mode_ == Mode::Heap; }
  bool is_unowned() const noexcept { return mode_ == Mode::Unowned; }

  // A copy that owns its bytes (an unowned text is copied; an owned one is copied as usual).
  SmallString to_owned() const { return SmallString(view()); }

  void clear() noexcept {
    release();
    inline_[0] = '\0';
  }
  void reserve(std::size_t capacity);
  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }

  friend bool operator==(const SmallString& a, const SmallString& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SmallString& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SmallString& a, const SmallString& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SmallString& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  enum class Mode : std::uint8_t { Inline, Heap, Unowned };

  void assign(std::string_view text);
  void release() noexcept {
    if (mode_ == Mode::Heap) delete[] ext_.ptr;
    mode_ = Mode::Inline;
    size_ = 0;
  }
  void steal(SmallString& other) noexcept {
    // Word by word, matching how the fields are written, so a fresh text moves without a store-forwarding
    // stall (a single 32-byte copy right after narrow stores costs more than the copy itself).
    std::uint64_t w[3];
    std::memcpy(w, other.inline_, sizeof(w));
    std::memcpy(inline_, w, sizeof(w));
    size_ = other.size_;
    mode_ = other.mode_;
    other.mode_ = Mode::Inline;
    other.size_ = 0;
    other.inline_[0] = '\0';
  }
  std::size_t capacity() const noexcept {
    switch (mode_) {
      case Mode::Inline:
        return kInlineCapacity;
      case Mode::Heap:
        return ext_.cap;
      case Mode::Unowned:
        break;
    }
    return 0;
  }

  union {
    char inline_[kInlineCapacity];
    struct {
      char* ptr;
      std::size_t cap;
    } ext_;
  };
  std::uint32_t size_ = 0;
  Mode mode_ = Mode::Inline;
};

static_assert(sizeof(SmallString) == 32);

}  // namespace zadazi::base

template <>
struct std::hash<zadazi::base::SmallString> {
  std::size_t operator()(const zadazi::base::SmallString& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};
