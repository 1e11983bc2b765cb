// Id: a stable 64-bit hash of any tuple of integers, strings and ids. The same inputs give the same id on
// every run and platform (no std::hash), so ids can key widget memory across frames.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace platform::gui {

class Id {
 public:
  constexpr Id() = default;
  static constexpr Id null() { return Id{}; }
  static constexpr Id from_value(uint64_t v) { return Id{v}; }

  template <typename... Ts>
  static Id make(const Ts&... parts) {
    uint64_t h = kSeed;
    (mix(h, parts), ...);
    return Id{finish(h)};
  }
  // A child id salted with this one, as widgets do for ids below their parent.
  template <typename T>
  Id with(const T& part) const {
    return make(*this, part);
  }
  constexpr uint64_t value() const { return value_; }
  constexpr bool is_null() const { return value_ == 0; }
  constexpr auto operator<=>(const Id&) const = default;

 private:
  constexpr explicit Id(uint64_t v) : value_(v) {}
  static constexpr uint64_t kSeed = 0x9e3779b97f4a7c15ull;
  static void mix_bytes(uint64_t& h, const void* data, size_t size);
  static void mix_u64(uint64_t& h, uint64_t v);
  static uint64_t finish(uint64_t h);
  static void mix(uint64_t& h, Id id) { mix_u64(h, id.value_ ^ 0x1d); }
  static void mix(uint64_t& h, std::string_view s) {
    mix_u64(h, s.size());
    mix_bytes(h, s.data(), s.size());
  }
  static void mix(uint64_t& h, const char* s) { mix(h, std::string_view(s)); }
  template <typename T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>) static void mix(uint64_t& h, T v) {
    mix_u64(h, static_cast<uint64_t>(v));
  }
  uint64_t value_ = 0;
};

struct IdHash {
  size_t operator()(Id id) const { return static_cast<size_t>(id.value()); }
};

}  // namespace platform::gui
