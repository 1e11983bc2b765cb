// The one decoder, encoder, size function and comparison behind every generated type. Field storage is
// reached through the offsets of the field tables; the storage type follows from kind and label only.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "message_schema/runtime.h"

namespace message_schema {

namespace {

using Err = std::unexpected<DecodeError>;
using Result = std::expected<void, DecodeError>;
using StringMap = std::map<std::string, std::string>;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "message_schema: %s\n", what);
  std::abort();
}

Err fail(DecodeErrorKind k) { return Err(DecodeError::of(k)); }

char* slot_of(void* msg, const FieldInfo& f) { return static_cast<char*>(msg) + f.offset; }
const char* slot_of(const void* msg, const FieldInfo& f) { return static_cast<const char*>(msg) + f.offset; }

bool is_scalar(FieldKind k) { return k <= FieldKind::kDouble; }
bool is_list(FieldLabel l) { return l == FieldLabel::kRepeated || l == FieldLabel::kPacked; }

WireType scalar_wire_type(FieldKind k) {
  switch (k) {
    case FieldKind::kFixed64:
    case FieldKind::kSfixed64:
    case FieldKind::kDouble:
      return WireType::kFixed64;
    case FieldKind::kFixed32:
    case FieldKind::kSfixed32:
    case FieldKind::kFloat:
      return WireType::kFixed32;
    default:
      return WireType::kVarint;
  }
}

// Calls f with a null pointer of the storage type of a scalar kind.
template <typename F>
decltype(auto) with_scalar_type(FieldKind k, F&& f) {
  switch (k) {
    case FieldKind::kBool:
      return f(static_cast<bool*>(nullptr));
    case FieldKind::kInt32:
    case FieldKind::kSint32:
    case FieldKind::kSfixed32:
    case FieldKind::kEnum:
      return f(static_cast<std::int32_t*>(nullptr));
    case FieldKind::kUint32:
    case FieldKind::kFixed32:
      return f(static_cast<std::uint32_t*>(nullptr));
    case FieldKind::kInt64:
    case FieldKind::kSint64:
    case FieldKind::kSfixed64:
      return f(static_cast<std::int64_t*>(nullptr));
    case FieldKind::kUint64:
    case FieldKind::kFixed64:
      return f(static_cast<std::uint64_t*>(nullptr));
    case FieldKind::kFloat:
      return f(static_cast<float*>(nullptr));
    case FieldKind::kDouble:
      return f(static_cast<double*>(nullptr));
    default:
      fatal("field table holds a non-scalar kind where a scalar was expected");
  }
}

template <typename T>
T from_raw(std::uint64_t raw) {
  if constexpr (std::is_same_v<T, bool>) {
    return raw != 0;
  } else if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(raw));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(raw);
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(static_cast<std::uint32_t>(raw));
  } else {
    return static_cast<T>(raw);
  }
}

template <typename T>
std::uint64_t to_raw(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<std::uint32_t>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(v);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));  // int32 and enums sign-extend
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

bool is_zigzag(FieldKind k) { return k == FieldKind::kSint32 || k == FieldKind::kSint64; }

// Wire value of a scalar of kind k: zigzag kinds map n to (n << 1) ^ (n >> width-1).
template <typename T>
std::uint64_t wire_of(FieldKind k, T v) {
  if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    if (is_zigzag(k)) {
      using U = std::make_unsigned_t<T>;
      const U u = static_cast<U>(v);
      return static_cast<std::uint64_t>(static_cast<U>((u << 1) ^ static_cast<U>(v >> (sizeof(T) * 8 - 1))));
    }
  }
  return to_raw(v);
}

template <typename T>
T value_of(FieldKind k, std::uint64_t raw) {
  if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    if (is_zigzag(k)) {
      using U = std::make_unsigned_t<T>;
      const U u = static_cast<U>(raw);  // sint32 keeps the low 32 bits, like every 32-bit kind
      return static_cast<T>((u >> 1) ^ (~(u & 1) + 1));
    }
  }
  return from_raw<T>(raw);
}

template <typename T>
bool same_value(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a == b || to_raw(a) == to_raw(b);  // identical NaNs compare equal
  } else {
    return a == b;
  }
}

bool enum_declared(const EnumInfo* e, std::int32_t v) {
  if (e == nullptr || e->open) return true;
  std::uint32_t lo = 0, hi = e->count;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (e->values[mid] < v) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < e->count && e->values[lo] == v;
}

std::expected<std::uint64_t, DecodeError> read_scalar_raw(WireType wt, Input& in) {
  switch (wt) {
    case WireType::kFixed64:
      return read_fixed64(in);
    case WireType::kFixed32:
      return read_fixed32(in);
    default:
      return protobuf_decode_varint(in);
  }
}

Result charge(DecodeContext& ctx, std::uint64_t n) {
  if (ctx.element_budget == nullptr) return {};
  if (*ctx.element_budget < n) return fail(DecodeErrorKind::ElementMemoryLimit);
  *ctx.element_budget -= n;
  return {};
}

bool accepts(const FieldInfo& f, WireType wt) {
  if (f.kind > FieldKind::kDouble) return wt == WireType::kLen;
  if (wt == scalar_wire_type(f.kind)) return true;
  return wt == WireType::kLen && is_list(f.label);
}

// The entry for a field number; of two entries sharing the number, the one that accepts the wire type found
// (or the first, whose wire type a mismatch then names).
const FieldInfo* find_field(const MessageInfo& info, std::uint32_t number, WireType wt) {
  std::uint32_t lo = 0, hi = info.field_count;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (info.fields[info.by_number[mid]].number < number) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= info.field_count || info.fields[info.by_number[lo]].number != number) return nullptr;
  const FieldInfo* first = &info.fields[info.by_number[lo]];
  for (std::uint32_t i = lo + 1; i < info.field_count && info.fields[info.by_number[i]].number == number; ++i) {
    if (!accepts(*first, wt) && accepts(info.fields[info.by_number[i]], wt)) return &info.fields[info.by_number[i]];
  }
  return first;
}

void clear_field(void* msg, const FieldInfo& f) {
  char* s = slot_of(msg, f);
  if (f.kind == FieldKind::kMessage) {
    if (auto* box = reinterpret_cast<BoxBase*>(s); box->has_value()) {
      f.message->destroy(box->raw());
      box->set_raw(nullptr);
    }
  } else if (f.kind == FieldKind::kString || f.kind == FieldKind::kBytes) {
    reinterpret_cast<std::optional<std::string>*>(s)->reset();
  } else {
    with_scalar_type(f.kind, [&]<typename T>(T*) { reinterpret_cast<std::optional<T>*>(s)->reset(); });
  }
}

// Setting one member of a oneof drops the others.
void clear_oneof_siblings(const MessageInfo& info, void* msg, const FieldInfo& f) {
  if (f.oneof == kNoOneof) return;
  for (std::uint32_t i = 0; i < info.field_count; ++i) {
    const FieldInfo& g = info.fields[i];
    if (g.oneof == f.oneof && &g != &f) clear_field(msg, g);
  }
}

Result merge_scalar(const MessageInfo& info, void* msg, const FieldInfo& f, WireType wt, Input& in) {
  const WireType sw = scalar_wire_type(f.kind);
  char* s = slot_of(msg, f);
  return with_scalar_type(f.kind, [&]<typename T>(T*) -> Result {
    auto keep = [&](std::uint64_t raw, T& out) {
      out = value_of<T>(f.kind, raw);
      if constexpr (std::is_same_v<T, std::int32_t>) {
        if (f.kind == FieldKind::kEnum) return enum_declared(f.enum_info, out);
      }
      return true;
    };
    if (is_list(f.label)) {
      auto& list = *reinterpret_cast<std::vector<T>*>(s);
      if (wt == WireType::kLen) {
        auto run = read_length_delimited(in);
        if (!run) return Err(run.error());
        if (sw == WireType::kVarint) list.reserve(list.size() + run->size());
        while (!run->empty()) {
          auto raw = read_scalar_raw(sw, *run);
          if (!raw) return Err(raw.error());
          T v;
          if (keep(*raw, v)) list.push_back(v);
        }
        return {};
      }
      if (wt != sw) return Err(DecodeError::wire_type_mismatch(f.number, 2, static_cast<std::uint8_t>(wt)));
      auto raw = read_scalar_raw(sw, in);
      if (!raw) return Err(raw.error());
      T v;
      if (keep(*raw, v)) list.push_back(v);
      return {};
    }
    if (wt != sw) {
      return Err(
          DecodeError::wire_type_mismatch(f.number, static_cast<std::uint8_t>(sw), static_cast<std::uint8_t>(wt)));
    }
    auto raw = read_scalar_raw(sw, in);
    if (!raw) return Err(raw.error());
    T v;
    if (!keep(*raw, v)) return {};  // an undeclared number of a closed enum is ignored
    if (f.label == FieldLabel::kOptional) {
      clear_oneof_siblings(info, msg, f);
      *reinterpret_cast<std::optional<T>*>(s) = v;
    } else {
      *reinterpret_cast<T*>(s) = v;
    }
    return {};
  });
}

Result merge_string_map(const FieldInfo& f, void* msg, Input& in, DecodeContext& ctx, std::uint32_t depth) {
  auto r = charge(ctx, 2 * sizeof(std::string));
  if (!r) return r;
  auto body = read_message_range(in);
  if (!body) return Err(body.error());
  std::string key, value;
  Input entry = *body;
  while (!entry.empty()) {
    auto k = protobuf_decode_key_slice(entry);
    if (!k) return Err(k.error());
    if (k->field_number == 1 || k->field_number == 2) {
      if (k->wire_type != WireType::kLen) {
        return Err(DecodeError::wire_type_mismatch(k->field_number, 2, static_cast<std::uint8_t>(k->wire_type)));
      }
      auto m = protobuf_merge_string(k->field_number == 1 ? key : value, entry);
      if (!m) return m;
    } else {
      auto m = protobuf_skip_field(k->field_number, k->wire_type, entry, depth > 0 ? depth - 1 : 0);
      if (!m) return m;
    }
  }
  (*reinterpret_cast<StringMap*>(slot_of(msg, f))).insert_or_assign(std::move(key), std::move(value));
  return {};
}

Result merge_one(const MessageInfo& info, void* msg, const FieldInfo& f, WireType wt, Input& in, DecodeContext& ctx,
                 std::uint32_t depth) {
  if (is_scalar(f.kind)) return merge_scalar(info, msg, f, wt, in);
  if (wt != WireType::kLen) return Err(DecodeError::wire_type_mismatch(f.number, 2, static_cast<std::uint8_t>(wt)));
  char* s = slot_of(msg, f);
  switch (f.kind) {
    case FieldKind::kString:
    case FieldKind::kBytes: {
      auto body = read_length_delimited(in);
      if (!body) return Err(body.error());
      if (f.kind == FieldKind::kString && !is_valid_utf8(*body)) return fail(DecodeErrorKind::InvalidUtf8);
      const char* p = reinterpret_cast<const char*>(body->data());
      if (is_list(f.label)) {
        auto c = charge(ctx, sizeof(std::string));
        if (!c) return c;
        reinterpret_cast<std::vector<std::string>*>(s)->emplace_back(p, body->size());
      } else if (f.label == FieldLabel::kOptional) {
        clear_oneof_siblings(info, msg, f);
        reinterpret_cast<std::optional<std::string>*>(s)->emplace(p, body->size());
      } else {
        reinterpret_cast<std::string*>(s)->assign(p, body->size());
      }
      return {};
    }
    case FieldKind::kMessage: {
      const MessageInfo& sub = *f.message;
      if (is_list(f.label)) {
        auto c = charge(ctx, sub.size);
        if (!c) return c;
        void* element = f.list->push(s);
        auto r = engine::merge_message(sub, element, in, ctx, depth);
        if (!r) f.list->pop(s);  // a failed element is not appended
        return r;
      }
      auto* box = reinterpret_cast<BoxBase*>(s);
      if (f.oneof != kNoOneof && !box->has_value()) {
        // A new oneof member replaces the old one only once it decoded.
        void* fresh = sub.create();
        auto r = engine::merge_message(sub, fresh, in, ctx, depth);
        if (!r) {
          sub.destroy(fresh);
          return r;
        }
        clear_oneof_siblings(info, msg, f);
        box->set_raw(fresh);
        return {};
      }
      if (!box->has_value()) box->set_raw(sub.create());
      return engine::merge_message(sub, box->raw(), in, ctx, depth);
    }
    case FieldKind::kStringMap:
      return merge_string_map(f, msg, in, ctx, depth);
    default:
      fatal("unknown field kind");
  }
}

std::uint32_t saturate(std::uint64_t n) { return n > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(n); }

template <typename T>
std::size_t scalar_len(FieldKind k, T v) {
  switch (scalar_wire_type(k)) {
    case WireType::kFixed64:
      return 8;
    case WireType::kFixed32:
      return 4;
    default:
      return varint_len(wire_of(k, v));
  }
}

template <typename T>
void put_scalar(Output& out, FieldKind k, T v) {
  switch (scalar_wire_type(k)) {
    case WireType::kFixed64:
      put_fixed64(out, to_raw(v));
      return;
    case WireType::kFixed32:
      put_fixed32(out, static_cast<std::uint32_t>(to_raw(v)));
      return;
    default:
      put_varint(out, wire_of(k, v));
  }
}

std::size_t bytes_len(std::size_t n) { return varint_len(n) + n; }

// Calls f for every field of `msg` that is to be written, in table order: a type with a hundred fields of which
// three are set costs three steps, not a hundred.
constexpr std::uint32_t kMaxPresenceWords = 8;

template <typename F>
void for_present(const MessageInfo& info, const void* msg, F&& f) {
  if (info.field_count == 0) return;
  const std::uint32_t words = (info.field_count + 63) / 64;
  if (words > kMaxPresenceWords) fatal("field table longer than the presence words hold");
  std::uint64_t bits[kMaxPresenceWords];
  info.present(msg, bits);
  for (std::uint32_t w = 0; w < words; ++w) {
    for (std::uint64_t b = bits[w]; b != 0; b &= b - 1)
      f(info.fields[w * 64 + static_cast<std::uint32_t>(std::countr_zero(b))]);
  }
}

std::uint64_t size_fields(const MessageInfo& info, const void* msg, SizeCache& cache);

std::uint64_t size_sub(const MessageInfo& sub, const void* m, SizeCache& cache, std::size_t tag) {
  const std::uint32_t slot = cache.reserve();
  const std::uint32_t n = saturate(size_fields(sub, m, cache));
  cache.set(slot, n);
  return tag + varint_len(n) + n;
}

std::uint64_t size_fields(const MessageInfo& info, const void* msg, SizeCache& cache) {
  std::uint64_t total = 0;
  for_present(info, msg, [&](const FieldInfo& f) {
    const char* s = slot_of(msg, f);
    const std::size_t tag = key_len(f.number);
    if (is_scalar(f.kind)) {
      with_scalar_type(f.kind, [&]<typename T>(T*) {
        switch (f.label) {
          case FieldLabel::kOptional:
            if (const auto& o = *reinterpret_cast<const std::optional<T>*>(s)) total += tag + scalar_len(f.kind, *o);
            break;
          case FieldLabel::kRequired:
            total += tag + scalar_len(f.kind, *reinterpret_cast<const T*>(s));
            break;
          case FieldLabel::kImplicit:
            if (const T v = *reinterpret_cast<const T*>(s); v != T{}) total += tag + scalar_len(f.kind, v);
            break;
          case FieldLabel::kRepeated:
            for (T v : *reinterpret_cast<const std::vector<T>*>(s)) total += tag + scalar_len(f.kind, v);
            break;
          case FieldLabel::kPacked: {
            const auto& list = *reinterpret_cast<const std::vector<T>*>(s);
            if (list.empty()) break;
            std::uint64_t payload = 0;
            for (T v : list) payload += scalar_len(f.kind, v);
            total += tag + varint_len(payload) + payload;
            break;
          }
        }
      });
      return;
    }
    switch (f.kind) {
      case FieldKind::kString:
      case FieldKind::kBytes:
        if (is_list(f.label)) {
          for (const auto& v : *reinterpret_cast<const std::vector<std::string>*>(s))
            total += tag + bytes_len(v.size());
        } else if (f.label == FieldLabel::kOptional) {
          if (const auto& o = *reinterpret_cast<const std::optional<std::string>*>(s))
            total += tag + bytes_len(o->size());
        } else {
          total += tag + bytes_len(reinterpret_cast<const std::string*>(s)->size());
        }
        break;
      case FieldKind::kMessage:
        if (is_list(f.label)) {
          void* list = const_cast<char*>(s);
          const std::size_t n = f.list->size(list);
          for (std::size_t k = 0; k < n; ++k) total += size_sub(*f.message, f.list->at(list, k), cache, tag);
        } else if (const auto* box = reinterpret_cast<const BoxBase*>(s); box->has_value()) {
          total += size_sub(*f.message, box->raw(), cache, tag);
        }
        break;
      case FieldKind::kStringMap:
        for (const auto& [k, v] : *reinterpret_cast<const StringMap*>(s)) {
          const std::uint64_t entry = 2 + bytes_len(k.size()) + bytes_len(v.size());
          total += tag + varint_len(entry) + entry;
        }
        break;
      default:
        fatal("unknown field kind");
    }
  });
  return total;
}

void encode_fields(const MessageInfo& info, const void* msg, SizeCache& cache, Output& out);

void encode_sub(const FieldInfo& f, const void* m, SizeCache& cache, Output& out) {
  put_key(out, f.number, WireType::kLen);
  put_varint(out, cache.consume());
  encode_fields(*f.message, m, cache, out);
}

void put_bytes_field(Output& out, std::uint32_t number, const std::string& v) { put_length_delimited(out, number, v); }

void encode_fields(const MessageInfo& info, const void* msg, SizeCache& cache, Output& out) {
  for_present(info, msg, [&](const FieldInfo& f) {
    const char* s = slot_of(msg, f);
    if (is_scalar(f.kind)) {
      const WireType sw = scalar_wire_type(f.kind);
      with_scalar_type(f.kind, [&]<typename T>(T*) {
        auto one = [&](T v) {
          put_key(out, f.number, sw);
          put_scalar(out, f.kind, v);
        };
        switch (f.label) {
          case FieldLabel::kOptional:
            if (const auto& o = *reinterpret_cast<const std::optional<T>*>(s)) one(*o);
            break;
          case FieldLabel::kRequired:
            one(*reinterpret_cast<const T*>(s));
            break;
          case FieldLabel::kImplicit:
            if (const T v = *reinterpret_cast<const T*>(s); v != T{}) one(v);
            break;
          case FieldLabel::kRepeated:
            for (T v : *reinterpret_cast<const std::vector<T>*>(s)) one(v);
            break;
          case FieldLabel::kPacked: {
            const auto& list = *reinterpret_cast<const std::vector<T>*>(s);
            if (list.empty()) break;
            std::uint64_t payload = 0;
            for (T v : list) payload += scalar_len(f.kind, v);
            put_key(out, f.number, WireType::kLen);
            put_varint(out, payload);
            for (T v : list) put_scalar(out, f.kind, v);
            break;
          }
        }
      });
      return;
    }
    switch (f.kind) {
      case FieldKind::kString:
      case FieldKind::kBytes:
        if (is_list(f.label)) {
          for (const auto& v : *reinterpret_cast<const std::vector<std::string>*>(s)) put_bytes_field(out, f.number, v);
        } else if (f.label == FieldLabel::kOptional) {
          if (const auto& o = *reinterpret_cast<const std::optional<std::string>*>(s))
            put_bytes_field(out, f.number, *o);
        } else {
          put_bytes_field(out, f.number, *reinterpret_cast<const std::string*>(s));
        }
        break;
      case FieldKind::kMessage:
        if (is_list(f.label)) {
          void* list = const_cast<char*>(s);
          const std::size_t n = f.list->size(list);
          for (std::size_t k = 0; k < n; ++k) encode_sub(f, f.list->at(list, k), cache, out);
        } else if (const auto* box = reinterpret_cast<const BoxBase*>(s); box->has_value()) {
          encode_sub(f, box->raw(), cache, out);
        }
        break;
      case FieldKind::kStringMap:
        for (const auto& [k, v] : *reinterpret_cast<const StringMap*>(s)) {
          put_key(out, f.number, WireType::kLen);
          put_varint(out, 2 + bytes_len(k.size()) + bytes_len(v.size()));
          put_bytes_field(out, 1, k);
          put_bytes_field(out, 2, v);
        }
        break;
      default:
        fatal("unknown field kind");
    }
  });
}

}  // namespace

std::uint32_t SizeCache::reserve() {
  const std::uint32_t slot = reserved_++;
  if (slot >= kInline) {
    if (spill_.size() == spill_.capacity()) spill_.reserve(spill_.capacity() < 2 ? 4 : spill_.capacity() * 2);
    spill_.push_back(0);
  } else {
    inline_[slot] = 0;
  }
  return slot;
}

void SizeCache::set(std::uint32_t slot, std::uint32_t length) {
  if (slot >= reserved_) fatal("size cache: setting a slot that was never reserved");
  if (slot < kInline) {
    inline_[slot] = length;
  } else {
    spill_[slot - kInline] = length;
  }
}

std::uint32_t SizeCache::consume() {
  if (cursor_ >= reserved_) fatal("size cache: the encoder read more nested lengths than the size pass recorded");
  const std::uint32_t slot = cursor_++;
  return slot < kInline ? inline_[slot] : spill_[slot - kInline];
}

namespace engine {

Result merge_fields(const MessageInfo& info, void* msg, Input& in, std::size_t end_remaining, DecodeContext& ctx,
                    std::uint32_t depth) {
  while (in.size() > end_remaining) {
    auto key = protobuf_decode_key_slice(in);
    if (!key) return Err(key.error());
    const FieldInfo* f = find_field(info, key->field_number, key->wire_type);
    Result r = f ? merge_one(info, msg, *f, key->wire_type, in, ctx, depth)
                 : protobuf_skip_field(key->field_number, key->wire_type, in, depth);
    if (!r) return r;
  }
  if (in.size() != end_remaining) return fail(DecodeErrorKind::UnexpectedEnd);  // a field overran its message
  return {};
}

Result merge_message(const MessageInfo& info, void* msg, Input& in, DecodeContext& ctx, std::uint32_t depth) {
  if (depth == 0) return fail(DecodeErrorKind::RecursionLimit);
  auto len = protobuf_decode_varint(in);
  if (!len) return Err(len.error());
  if (*len >= kMaxMessageLength) return fail(DecodeErrorKind::LengthOverLimit);
  if (*len > in.size()) return fail(DecodeErrorKind::UnexpectedEnd);
  return merge_fields(info, msg, in, in.size() - static_cast<std::size_t>(*len), ctx, depth - 1);
}

Result merge_top(const MessageInfo& info, void* msg, Input in) {
  std::uint64_t budget = kDefaultElementBudget;
  std::uint64_t unknown = kDefaultUnknownFieldBudget;
  DecodeContext ctx{&budget, &unknown};
  return merge_fields(info, msg, in, 0, ctx, kDefaultDepth);
}

std::uint32_t encoded_len(const MessageInfo& info, const void* msg, SizeCache& cache) {
  return saturate(size_fields(info, msg, cache));
}

void encode_raw(const MessageInfo& info, const void* msg, SizeCache& cache, Output& out) {
  encode_fields(info, msg, cache, out);
}

namespace {
std::uint32_t limited_len(const MessageInfo& info, const void* msg, SizeCache& cache) {
  const std::uint32_t n = engine::encoded_len(info, msg, cache);
  if (n >= kMaxMessageLength) fatal("message encoded size exceeds the 2 GiB protobuf limit");
  return n;
}
}  // namespace

Output encode_to_vec(const MessageInfo& info, const void* msg) {
  SizeCache cache;
  const std::uint32_t n = limited_len(info, msg, cache);
  Output out;
  out.reserve(n);
  encode_fields(info, msg, cache, out);
  return out;
}

void encode_append(const MessageInfo& info, const void* msg, Output& out) {
  SizeCache cache;
  const std::uint32_t n = limited_len(info, msg, cache);
  if (out.capacity() - out.size() < n) out.reserve(out.size() + n);
  encode_fields(info, msg, cache, out);
}

std::uint32_t checked_encoded_len(const MessageInfo& info, const void* msg) {
  SizeCache cache;
  return limited_len(info, msg, cache);
}

namespace {
// `dst` holds the type's default value: only what `src` writes needs copying.
void copy_fields(const MessageInfo& info, void* dst, const void* src) {
  for_present(info, src, [&](const FieldInfo& f) {
    char* d = slot_of(dst, f);
    const char* s = slot_of(src, f);
    if (is_scalar(f.kind)) {
      with_scalar_type(f.kind, [&]<typename T>(T*) {
        if (is_list(f.label)) {
          *reinterpret_cast<std::vector<T>*>(d) = *reinterpret_cast<const std::vector<T>*>(s);
        } else if (f.label == FieldLabel::kOptional) {
          *reinterpret_cast<std::optional<T>*>(d) = *reinterpret_cast<const std::optional<T>*>(s);
        } else {
          *reinterpret_cast<T*>(d) = *reinterpret_cast<const T*>(s);
        }
      });
      return;
    }
    switch (f.kind) {
      case FieldKind::kString:
      case FieldKind::kBytes:
        if (is_list(f.label)) {
          *reinterpret_cast<std::vector<std::string>*>(d) = *reinterpret_cast<const std::vector<std::string>*>(s);
        } else if (f.label == FieldLabel::kOptional) {
          *reinterpret_cast<std::optional<std::string>*>(d) = *reinterpret_cast<const std::optional<std::string>*>(s);
        } else {
          *reinterpret_cast<std::string*>(d) = *reinterpret_cast<const std::string*>(s);
        }
        break;
      case FieldKind::kMessage:
        if (is_list(f.label)) {
          void* from = const_cast<char*>(s);
          const std::size_t n = f.list->size(from);
          for (std::size_t k = 0; k < n; ++k) copy_fields(*f.message, f.list->push(d), f.list->at(from, k));
        } else if (const void* p = reinterpret_cast<const BoxBase*>(s)->raw()) {
          reinterpret_cast<BoxBase*>(d)->set_raw(clone(*f.message, p));
        }
        break;
      case FieldKind::kStringMap:
        *reinterpret_cast<StringMap*>(d) = *reinterpret_cast<const StringMap*>(s);
        break;
      default:
        fatal("unknown field kind");
    }
  });
}
}  // namespace

void* clone(const MessageInfo& info, const void* msg) {
  void* copy = info.create();
  copy_fields(info, copy, msg);
  return copy;
}

bool equal(const MessageInfo& info, const void* a, const void* b) {
  for (std::uint32_t i = 0; i < info.field_count; ++i) {
    const FieldInfo& f = info.fields[i];
    const char* sa = slot_of(a, f);
    const char* sb = slot_of(b, f);
    bool same = true;
    if (is_scalar(f.kind)) {
      same = with_scalar_type(f.kind, [&]<typename T>(T*) {
        if (is_list(f.label)) {
          const auto& x = *reinterpret_cast<const std::vector<T>*>(sa);
          const auto& y = *reinterpret_cast<const std::vector<T>*>(sb);
          if (x.size() != y.size()) return false;
          for (std::size_t k = 0; k < x.size(); ++k) {
            if (!same_value(x[k], y[k])) return false;
          }
          return true;
        }
        if (f.label == FieldLabel::kOptional) {
          const auto& x = *reinterpret_cast<const std::optional<T>*>(sa);
          const auto& y = *reinterpret_cast<const std::optional<T>*>(sb);
          if (x.has_value() != y.has_value()) return false;
          return !x || same_value(*x, *y);
        }
        return same_value(*reinterpret_cast<const T*>(sa), *reinterpret_cast<const T*>(sb));
      });
    } else {
      switch (f.kind) {
        case FieldKind::kString:
        case FieldKind::kBytes:
          if (is_list(f.label)) {
            same = *reinterpret_cast<const std::vector<std::string>*>(sa) ==
                   *reinterpret_cast<const std::vector<std::string>*>(sb);
          } else if (f.label == FieldLabel::kOptional) {
            same = *reinterpret_cast<const std::optional<std::string>*>(sa) ==
                   *reinterpret_cast<const std::optional<std::string>*>(sb);
          } else {
            same = *reinterpret_cast<const std::string*>(sa) == *reinterpret_cast<const std::string*>(sb);
          }
          break;
        case FieldKind::kMessage:
          if (is_list(f.label)) {
            void* la = const_cast<char*>(sa);
            void* lb = const_cast<char*>(sb);
            const std::size_t n = f.list->size(la);
            same = n == f.list->size(lb);
            for (std::size_t k = 0; same && k < n; ++k) {
              same = equal(*f.message, f.list->at(la, k), f.list->at(lb, k));
            }
          } else {
            const void* pa = reinterpret_cast<const BoxBase*>(sa)->raw();
            const void* pb = reinterpret_cast<const BoxBase*>(sb)->raw();
            if (pa == nullptr && pb == nullptr) break;
            // An absent sub-message reads as the type's default instance.
            if (pa == nullptr) pa = default_instance(*f.message);
            if (pb == nullptr) pb = default_instance(*f.message);
            same = equal(*f.message, pa, pb);
          }
          break;
        case FieldKind::kStringMap:
          same = *reinterpret_cast<const StringMap*>(sa) == *reinterpret_cast<const StringMap*>(sb);
          break;
        default:
          fatal("unknown field kind");
      }
    }
    if (!same) return false;
  }
  return true;
}

const void* default_instance(const MessageInfo& info) {
  void* current = info.default_slot->load(std::memory_order_acquire);
  if (current != nullptr) return current;
  void* fresh = info.create();
  void* expected = nullptr;
  if (info.default_slot->compare_exchange_strong(expected, fresh, std::memory_order_seq_cst)) {
    return fresh;
  }
  info.destroy(fresh);  // another thread published first
  return expected;
}

}  // namespace engine

}  // namespace message_schema
