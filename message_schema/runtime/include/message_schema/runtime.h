// The generic schema engine: one table-driven decoder, encoder, size function, comparison and default
// instance for every generated message type.
//
// Generated types are plain structs (std::optional scalars and strings, std::vector lists, Box<T> for owned
// sub-messages) described by a constant field table. The templates below are thin: they hand the table and
// an untyped pointer to the engine, so no heavy code is instantiated per type.
//
// Decoding never reads outside its input, stops at 100 levels of nesting and charges repeated string,
// bytes, message and map elements against a 32 MiB budget. Unknown fields are skipped and dropped. Encoding
// writes fields in table order with exact sizes taken from a size cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "message_schema/wire.h"

namespace message_schema {

struct MessageInfo;

enum class FieldKind : std::uint8_t {
  kBool,
  kInt32,
  kUint32,
  kSint32,  // zigzag varint
  kInt64,
  kUint64,
  kSint64,  // zigzag varint
  kEnum,
  kFixed32,
  kSfixed32,
  kFixed64,
  kSfixed64,
  kFloat,
  kDouble,
  kString,
  kBytes,
  kMessage,
  kStringMap,  // map<string, string>, held as std::map
};

enum class FieldLabel : std::uint8_t {
  kOptional,  // std::optional<T> or Box<T>
  kRequired,  // bare T, always written
  kImplicit,  // bare T, written when not zero
  kRepeated,  // std::vector<T>, one record per element
  kPacked,    // std::vector<T>, one packed record
};

struct EnumInfo {
  const char* name;
  const std::int32_t* values;  // declared numbers, ascending
  std::uint32_t count;
  bool open;
};

inline constexpr std::uint16_t kNoOneof = 0xFFFF;

// Operations on a std::vector of one message type, instantiated only where a list of that type exists.
struct ListOps {
  void* (*push)(void* list);  // appends a default element and returns it
  void (*pop)(void* list);
  std::size_t (*size)(const void* list);
  void* (*at)(void* list, std::size_t i);
};

// A field number may appear in two entries of different wire types (a record that keeps both readings of
// one number): each has its own slot, the decoder picks the entry by the wire type found.
struct FieldInfo {
  const char* name;
  std::uint32_t number;
  std::uint32_t offset;
  FieldKind kind;
  FieldLabel label;
  std::uint16_t oneof;  // index of the oneof group, or kNoOneof
  const EnumInfo* enum_info;
  const MessageInfo* message;
  const ListOps* list;  // repeated message fields only
};

struct MessageInfo {
  const char* name;
  std::uint32_t size;       // sizeof the struct: the charge of one list element
  const FieldInfo* fields;  // in encoding order
  std::uint32_t field_count;
  const std::uint16_t* by_number;  // field indices sorted by field number
  void* (*create)();
  void (*destroy)(void*);
  std::atomic<void*>* default_slot;
  // Sets bit i of the words (64 fields a word, in table order) when field i is to be written: a present optional,
  // a non-empty list or map, a non-zero implicit field, every required field. Null for a type without fields.
  void (*present)(const void* msg, std::uint64_t* words);
};

namespace engine {
// A deep copy of a message of `info`'s type, made field by field from the table.
void* clone(const MessageInfo& info, const void* msg);
// The type's one shared instance with every field absent: built on first use, published by one
// compare-and-swap, never changed or freed.
const void* default_instance(const MessageInfo& info);
}  // namespace engine

// An owned, separately allocated sub-message that may be absent. Copies are deep.
class BoxBase {
 public:
  [[nodiscard]] bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  void* raw() const { return p_; }
  void set_raw(void* p) { p_ = p; }

 protected:
  BoxBase() = default;
  void* p_ = nullptr;
};

template <typename T>
class Box : public BoxBase {
 public:
  Box() = default;
  Box(const Box& o) { p_ = o.p_ ? engine::clone(info(), o.p_) : nullptr; }
  Box(Box&& o) noexcept {
    p_ = o.p_;
    o.p_ = nullptr;
  }
  Box& operator=(const Box& o) {
    if (this != &o) {
      Box tmp(o);
      std::swap(p_, tmp.p_);
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  Box& operator=(T v) {
    emplace() = std::move(v);
    return *this;
  }
  ~Box() { reset(); }

  T& operator*() const { return *static_cast<T*>(p_); }
  T* operator->() const { return static_cast<T*>(p_); }
  T* get() const { return static_cast<T*>(p_); }
  // Replaces any held value with a default one.
  T& emplace() {
    reset();
    p_ = info().create();
    return **this;
  }
  T& get_or_insert_default() {
    if (!p_) p_ = info().create();
    return **this;
  }
  // The held value, or the type's shared default instance when absent: how encoders, comparisons and
  // readers see an absent sub-message.
  const T& value_or_default() const {
    return p_ ? *static_cast<const T*>(p_) : *static_cast<const T*>(engine::default_instance(info()));
  }
  void reset() {
    if (p_) info().destroy(p_);
    p_ = nullptr;
  }

 private:
  static const MessageInfo& info() { return info_of(static_cast<const T*>(nullptr)); }
};

// Nested message lengths recorded by the size pass, consumed in the same order by the encoder.
class SizeCache {
 public:
  std::uint32_t reserve();
  void set(std::uint32_t slot, std::uint32_t length);
  std::uint32_t consume();
  [[nodiscard]] std::uint32_t reserved() const { return reserved_; }
  [[nodiscard]] std::uint32_t cursor() const { return cursor_; }

 private:
  static constexpr std::uint32_t kInline = 16;
  std::uint32_t inline_[kInline] = {};
  std::vector<std::uint32_t> spill_;
  std::uint32_t reserved_ = 0;
  std::uint32_t cursor_ = 0;
};

inline constexpr std::uint32_t kDefaultDepth = 100;
inline constexpr std::uint64_t kDefaultElementBudget = 33554432;
inline constexpr std::uint64_t kDefaultUnknownFieldBudget = 1000000;

struct DecodeContext {
  std::uint64_t* element_budget = nullptr;  // shared by the whole decode; null means no limit
  // Travels with the decode for callers that keep unknown fields; the schema drops them and never charges it.
  std::uint64_t* unknown_field_budget = nullptr;
};

namespace engine {
[[nodiscard]] std::expected<void, DecodeError> merge_top(const MessageInfo& info, void* msg, Input in);
[[nodiscard]] std::expected<void, DecodeError> merge_fields(const MessageInfo& info, void* msg, Input& in,
                                                            std::size_t end_remaining, DecodeContext& ctx,
                                                            std::uint32_t depth);
// One length-delimited occurrence: depth check, length, fields, exact end.
[[nodiscard]] std::expected<void, DecodeError> merge_message(const MessageInfo& info, void* msg, Input& in,
                                                             DecodeContext& ctx, std::uint32_t depth);
std::uint32_t encoded_len(const MessageInfo& info, const void* msg, SizeCache& cache);
void encode_raw(const MessageInfo& info, const void* msg, SizeCache& cache, Output& out);
Output encode_to_vec(const MessageInfo& info, const void* msg);
void encode_append(const MessageInfo& info, const void* msg, Output& out);
std::uint32_t checked_encoded_len(const MessageInfo& info, const void* msg);
bool equal(const MessageInfo& info, const void* a, const void* b);
const void* default_instance(const MessageInfo& info);
}  // namespace engine

// ---- typed entry points ----

template <typename T>
[[nodiscard]] std::expected<T, DecodeError> decode(Input bytes) {
  T value;
  auto r = engine::merge_top(info_of(&value), &value, bytes);
  if (!r) return std::unexpected(r.error());
  return value;
}

// Merges the fields of `bytes` into `value`; on failure the fields merged before it stay.
template <typename T>
[[nodiscard]] std::expected<void, DecodeError> merge_from(T& value, Input bytes) {
  return engine::merge_top(info_of(&value), &value, bytes);
}

// One length-delimited occurrence of T inside a hand-written record: depth check, length, fields, exact end.
template <typename T>
[[nodiscard]] std::expected<void, DecodeError> merge_nested(T& value, Input& in, DecodeContext& ctx,
                                                            std::uint32_t depth) {
  return engine::merge_message(info_of(&value), &value, in, ctx, depth);
}

// A vector of exactly the encoded length. An encoding of 2 GiB or more stops the program.
template <typename T>
[[nodiscard]] Output encode(const T& value) {
  return engine::encode_to_vec(info_of(&value), &value);
}

template <typename T>
void encode_append(const T& value, Output& out) {
  engine::encode_append(info_of(&value), &value, out);
}

template <typename T>
[[nodiscard]] std::uint32_t encoded_len(const T& value) {
  return engine::checked_encoded_len(info_of(&value), &value);
}

// Fills `cache` for a following encode_raw of the same unchanged value; saturates at 0xFFFFFFFF.
template <typename T>
[[nodiscard]] std::uint32_t encoded_len_with_cache(const T& value, SizeCache& cache) {
  return engine::encoded_len(info_of(&value), &value, cache);
}

template <typename T>
void encode_raw(const T& value, SizeCache& cache, Output& out) {
  engine::encode_raw(info_of(&value), &value, cache, out);
}

// The shared, read-only value with every field absent, built on first use.
template <typename T>
[[nodiscard]] const T& default_instance() {
  return *static_cast<const T*>(engine::default_instance(info_of(static_cast<const T*>(nullptr))));
}

// Field-by-field equality; an absent sub-message equals a present one with every field absent.
template <typename T>
[[nodiscard]] bool equal(const T& a, const T& b) {
  return engine::equal(info_of(&a), &a, &b);
}

}  // namespace message_schema
