// Fills any generated message with seeded random values by walking its field table, so round-trip tests
// cover every type of the schema without per-type code.
#pragma once

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "message_schema/runtime.h"

namespace message_schema::test {

struct FillOptions {
  int depth = 3;
  int max_list = 3;
  int max_map = 2;
  // Leaves unset what the reference implementation would write elsewhere: a oneof placed before fields of lower
  // numbers, and the second reading of a field number.
  bool field_order_only = false;
};

// True when writing `f` would break ascending field-number order in its table.
inline bool out_of_order(const MessageInfo& info, std::uint32_t index) {
  const FieldInfo& f = info.fields[index];
  for (std::uint32_t j = 0; j < info.field_count; ++j) {
    const FieldInfo& g = info.fields[j];
    if (j < index && g.number >= f.number) return true;
    if (j > index && g.number <= f.number) return true;
  }
  return false;
}

inline std::string random_text(std::mt19937_64& rng, bool utf8) {
  static const char* kPieces[] = {"a", "Z", "0", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\\", "\""};
  std::string s;
  const int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    if (utf8) {
      s += kPieces[rng() % std::size(kPieces)];
    } else {
      s += static_cast<char>(rng() & 0xFF);
    }
  }
  return s;
}

template <typename T>
T random_scalar(FieldKind kind, const EnumInfo* e, std::mt19937_64& rng) {
  if constexpr (std::is_same_v<T, bool>) {
    return rng() % 2 == 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / static_cast<T>(64);
  } else {
    if (kind == FieldKind::kEnum && e != nullptr) {
      if (e->count == 0) return 0;
      return static_cast<T>(e->values[rng() % e->count]);
    }
    return static_cast<T>(rng() >> (rng() % 64));
  }
}

inline void fill_random(const MessageInfo& info, void* msg, std::mt19937_64& rng, const FillOptions& opt);

template <typename T>
void fill_scalar(const FieldInfo& f, char* slot, std::mt19937_64& rng, const FillOptions& opt) {
  switch (f.label) {
    case FieldLabel::kOptional:
      *reinterpret_cast<std::optional<T>*>(slot) = random_scalar<T>(f.kind, f.enum_info, rng);
      break;
    case FieldLabel::kRequired:
    case FieldLabel::kImplicit:
      *reinterpret_cast<T*>(slot) = random_scalar<T>(f.kind, f.enum_info, rng);
      break;
    case FieldLabel::kRepeated:
    case FieldLabel::kPacked: {
      auto& list = *reinterpret_cast<std::vector<T>*>(slot);
      for (int i = static_cast<int>(rng() % (opt.max_list + 1)); i > 0; --i) {
        list.push_back(random_scalar<T>(f.kind, f.enum_info, rng));
      }
      break;
    }
  }
}

inline void fill_field(const FieldInfo& f, void* msg, std::mt19937_64& rng, const FillOptions& opt) {
  char* slot = static_cast<char*>(msg) + f.offset;
  switch (f.kind) {
    case FieldKind::kBool:
      return fill_scalar<bool>(f, slot, rng, opt);
    case FieldKind::kInt32:
    case FieldKind::kSint32:
    case FieldKind::kSfixed32:
    case FieldKind::kEnum:
      return fill_scalar<std::int32_t>(f, slot, rng, opt);
    case FieldKind::kUint32:
    case FieldKind::kFixed32:
      return fill_scalar<std::uint32_t>(f, slot, rng, opt);
    case FieldKind::kInt64:
    case FieldKind::kSint64:
    case FieldKind::kSfixed64:
      return fill_scalar<std::int64_t>(f, slot, rng, opt);
    case FieldKind::kUint64:
    case FieldKind::kFixed64:
      return fill_scalar<std::uint64_t>(f, slot, rng, opt);
    case FieldKind::kFloat:
      return fill_scalar<float>(f, slot, rng, opt);
    case FieldKind::kDouble:
      return fill_scalar<double>(f, slot, rng, opt);
    case FieldKind::kString:
    case FieldKind::kBytes: {
      const bool utf8 = f.kind == FieldKind::kString;
      if (f.label == FieldLabel::kOptional) {
        *reinterpret_cast<std::optional<std::string>*>(slot) = random_text(rng, utf8);
      } else if (f.label == FieldLabel::kRequired) {
        *reinterpret_cast<std::string*>(slot) = random_text(rng, utf8);
      } else {
        auto& list = *reinterpret_cast<std::vector<std::string>*>(slot);
        for (int i = static_cast<int>(rng() % (opt.max_list + 1)); i > 0; --i) list.push_back(random_text(rng, utf8));
      }
      return;
    }
    case FieldKind::kMessage: {
      if (opt.depth <= 0) return;
      FillOptions inner = opt;
      inner.depth = opt.depth - 1;
      if (f.label == FieldLabel::kOptional) {
        auto* box = reinterpret_cast<BoxBase*>(slot);
        box->set_raw(f.message->create());
        fill_random(*f.message, box->raw(), rng, inner);
      } else {
        for (int i = static_cast<int>(rng() % (opt.max_list + 1)); i > 0; --i) {
          fill_random(*f.message, f.list->push(slot), rng, inner);
        }
      }
      return;
    }
    case FieldKind::kStringMap: {
      auto& map = *reinterpret_cast<std::map<std::string, std::string>*>(slot);
      for (int i = static_cast<int>(rng() % (opt.max_map + 1)); i > 0; --i) {
        map[random_text(rng, true)] = random_text(rng, true);
      }
      return;
    }
  }
}

inline void fill_random(const MessageInfo& info, void* msg, std::mt19937_64& rng, const FillOptions& opt) {
  std::vector<std::uint16_t> oneofs_set;
  for (std::uint32_t i = 0; i < info.field_count; ++i) {
    const FieldInfo& f = info.fields[i];
    if (rng() % 2) continue;
    if (opt.field_order_only && out_of_order(info, i)) continue;
    if (f.oneof != kNoOneof) {
      bool taken = false;
      for (auto o : oneofs_set) taken |= o == f.oneof;
      if (taken) continue;
      oneofs_set.push_back(f.oneof);
    }
    fill_field(f, msg, rng, opt);
  }
}

}  // namespace message_schema::test
