#include "zadazi/store/small_predicates.h"

#include "zadazi/store/cache_record.h"

namespace zadazi::store {
namespace {

json::Result<void> optional_text(json::Reader& in, std::optional<std::string>& out) {
  auto v = read_optional_string(in);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Unicode white space: the characters with the White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 9 && c <= 13) || c == 32 || c == 133 || c == 160 || c == 5760 || (c >= 8192 && c <= 8202) || c == 8232 ||
         c == 8233 || c == 8239 || c == 8287 || c == 12288;
}

}  // namespace

json::Result<Xwa2FetchAccountReachoutTimelock> read_reachout_timelock(json::Reader& reader) {
  Xwa2FetchAccountReachoutTimelock out;
  const RecordField fields[] = {
      {"enforcement_type", false, [&out](json::Reader& in) { return optional_text(in, out.enforcement_type); }},
      {"is_active", false, [&out](json::Reader& in) { return read_optional_bool(in, out.is_active); }},
      {"time_enforcement_ends", false,
       [&out](json::Reader& in) { return optional_text(in, out.time_enforcement_ends); }},
  };
  if (auto ok = read_record(reader, "struct Xwa2FetchAccountReachoutTimelock", 0, fields); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

bool has_unusable_enc_child(std::span<const binary::Node> children) noexcept {
  for (const auto& child : children) {
    const binary::NodeValue* type = child.attr("type");
    if (type == nullptr || !type->is_text()) return true;
    const std::string_view t = type->text_view();
    if (t != "pkmsg" && t != "skmsg" && t != "msmsg" && t != "msg") return true;
    if (child.bytes() == nullptr) return true;
  }
  return false;
}

bool offers_opus_at_rate(std::span<const CodecOffer> offers, std::uint32_t expected_rate) noexcept {
  for (const auto& offer : offers) {
    if (offer.rate != expected_rate || offer.name.size() != 4) continue;
    bool opus = true;
    for (std::size_t i = 0; i < 4; ++i) {
      char c = offer.name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      opus = opus && c == "opus"[i];
    }
    if (opus) return true;
  }
  return false;
}

bool take_typed_text(std::optional<std::u32string_view> text_input, std::u32string& typed) {
  if (!text_input) return true;
  bool took = false;
  for (const char32_t c : *text_input) {
    if (is_white_space(c)) continue;
    typed.push_back(c);
    took = true;
  }
  return !took;
}

}  // namespace zadazi::store
