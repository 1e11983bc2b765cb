#include "zadazi/messages/plaintext.h"

#include <array>

#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/wire.h"
#include "zadazi/messages/message_contexts.h"
#include "zadazi/messages/protocol_text.h"
#include "zadazi/pairing/platform.h"

namespace zadazi::messages {

namespace {

using message_schema::DecodeError;
using message_schema::Input;
using message_schema::Message;
using message_schema::WireType;

constexpr std::uint32_t kSkipDepth = 100;

// One length-delimited field met on a walk.
struct Located {
  std::size_t start = 0;       // the key
  std::size_t body_start = 0;  // after the length prefix
  std::size_t body_end = 0;
  std::size_t key_len = 0;
};

// Calls `on_field(field)` for each length-delimited field `number` of `range`, skipping the others.
// `on_field` returns false to stop the walk.
template <class F>
std::expected<void, DecodeError> for_each_field(Slice all, FieldRange range, std::uint32_t number, F on_field) {
  Input in = all.subspan(range.start, range.end - range.start);
  while (!in.empty()) {
    const std::size_t start = range.end - in.size();
    auto key = message_schema::protobuf_decode_key_slice(in);
    if (!key) return std::unexpected(key.error());
    const std::size_t key_len = range.end - in.size() - start;
    if (key->field_number == number && key->wire_type == WireType::kLen) {
      auto body = message_schema::read_length_delimited(in);
      if (!body) return std::unexpected(body.error());
      const std::size_t body_end = range.end - in.size();
      const Located field{start, body_end - body->size(), body_end, key_len};
      if (!on_field(field)) return {};
      continue;
    }
    if (auto r = message_schema::protobuf_skip_field(key->field_number, key->wire_type, in, kSkipDepth); !r)
      return std::unexpected(r.error());
  }
  return {};
}

// Every end field of the path under `range`, in order; `stop_at_first` ends the walk at the first.
std::expected<void, DecodeError> walk(Slice all, FieldRange range, FieldPath path, bool stop_at_first,
                                      std::vector<FieldRange>& found) {
  bool done = false;
  std::expected<void, DecodeError> inner_error;
  auto r = for_each_field(all, range, path.front(), [&](const Located& f) {
    const FieldRange body{f.body_start, f.body_end};
    if (path.size() == 1) {
      found.push_back(body);
    } else if (inner_error = walk(all, body, path.subspan(1), stop_at_first, found); !inner_error) {
      return false;
    }
    done = stop_at_first && !found.empty();
    return !done;
  });
  if (!inner_error) return inner_error;
  return r;
}

// The enclosing fields and the removed one, outermost first.
std::expected<std::vector<Located>, DecodeError> locate(Slice all, FieldRange range, FieldPath path) {
  std::vector<Located> chain;
  std::expected<void, DecodeError> inner_error;
  auto r = for_each_field(all, range, path.front(), [&](const Located& f) {
    if (path.size() == 1) {
      chain = {f};
      return false;
    }
    auto below = locate(all, {f.body_start, f.body_end}, path.subspan(1));
    if (!below) {
      inner_error = std::unexpected(below.error());
      return false;
    }
    if (below->empty()) return true;
    chain.reserve(below->size() + 1);
    chain.push_back(f);
    chain.insert(chain.end(), below->begin(), below->end());
    return false;
  });
  if (!inner_error) return std::unexpected(inner_error.error());
  if (!r) return std::unexpected(r.error());
  return chain;
}

void append(std::vector<std::uint8_t>& out, Slice all, std::size_t from, std::size_t to) {
  out.insert(out.end(), all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
}

// The bytes of `range` with the last field of `chain[level..]` left out and every length above it rewritten.
void rebuild(Slice all, FieldRange range, std::span<const Located> chain, std::vector<std::uint8_t>& out) {
  const Located& f = chain.front();
  append(out, all, range.start, f.start);
  if (chain.size() > 1) {
    std::vector<std::uint8_t> body;
    rebuild(all, {f.body_start, f.body_end}, chain.subspan(1), body);
    append(out, all, f.start, f.start + f.key_len);
    message_schema::put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
  }
  append(out, all, f.body_end, range.end);
}

constexpr std::array<std::uint32_t, 2> kDeviceSent = {31, 2};
constexpr std::array<std::uint32_t, 4> kWrappedNotification = {31, 2, 12, 6};
constexpr std::array<std::uint32_t, 2> kNotification = {12, 6};
constexpr std::array<std::uint32_t, 5> kWrappedPayload = {31, 2, 12, 6, 11};
constexpr std::array<std::uint32_t, 3> kPayload = {12, 6, 11};

std::expected<bool, DecodeError> device_sent(Slice plaintext) { return find_path(plaintext, kDeviceSent); }

}  // namespace

std::expected<bool, DecodeError> find_path(Slice plaintext, FieldPath path) {
  if (path.empty()) return false;
  std::vector<FieldRange> found;
  if (auto r = walk(plaintext, {0, plaintext.size()}, path, true, found); !r) return std::unexpected(r.error());
  return !found.empty();
}

std::expected<std::vector<Slice>, DecodeError> collect_path(Slice plaintext, FieldPath path) {
  std::vector<Slice> slices;
  if (path.empty()) return slices;
  std::vector<FieldRange> found;
  if (auto r = walk(plaintext, {0, plaintext.size()}, path, false, found); !r) return std::unexpected(r.error());
  slices.reserve(found.size());
  for (const auto& f : found) slices.push_back(plaintext.subspan(f.start, f.end - f.start));
  return slices;
}

std::expected<StrippedField, DecodeError> strip_path(Slice plaintext, FieldPath path) {
  StrippedField result;
  if (path.empty()) return result;
  auto chain = locate(plaintext, {0, plaintext.size()}, path);
  if (!chain) return std::unexpected(chain.error());
  if (chain->empty()) return result;
  result.removed = FieldRange{chain->back().body_start, chain->back().body_end};
  std::vector<std::uint8_t> out;
  out.reserve(plaintext.size());
  rebuild(plaintext, {0, plaintext.size()}, *chain, out);
  result.rewritten = std::move(out);
  return result;
}

std::expected<std::vector<Slice>, DecodeError> extract_history_notifications(Slice plaintext) {
  auto wrapped = device_sent(plaintext);
  if (!wrapped) return std::unexpected(wrapped.error());
  return collect_path(plaintext, *wrapped ? FieldPath(kWrappedNotification) : FieldPath(kNotification));
}

const message_schema::HistorySyncNotification* history_notification(const Message& message) {
  const Message* m = &message;
  if (message.field31 && message.field31->message) m = message.field31->message.get();
  if (!m->protocol_message) return nullptr;
  return m->protocol_message->history_sync_notification.get();
}

InlineHistoryNotification::InlineHistoryNotification() = default;
InlineHistoryNotification::InlineHistoryNotification(InlineHistoryNotification&&) noexcept = default;
InlineHistoryNotification& InlineHistoryNotification::operator=(InlineHistoryNotification&&) noexcept = default;
InlineHistoryNotification::~InlineHistoryNotification() = default;

const message_schema::HistorySyncNotification* InlineHistoryNotification::notification() const {
  return message ? history_notification(*message) : nullptr;
}

std::expected<InlineHistoryNotification, base::DynError> decode_inline_history_notification(
    const base::Bytes& plaintext) {
  const Slice bytes = plaintext.span();
  auto wrapped = device_sent(bytes);
  if (!wrapped)
    return std::unexpected(base::make_error("Failed to decode decrypted plaintext: {}", wrapped.error().message()));
  auto stripped = strip_path(bytes, *wrapped ? FieldPath(kWrappedPayload) : FieldPath(kPayload));
  if (!stripped)
    return std::unexpected(base::make_error("Failed to decode decrypted plaintext: {}", stripped.error().message()));
  auto decoded = Message::decode(stripped->rewritten ? Slice(*stripped->rewritten) : bytes);
  if (!decoded)
    return std::unexpected(base::make_error("Failed to decode decrypted plaintext: {}", decoded.error().message()));
  InlineHistoryNotification out;
  out.message = std::move(*decoded);
  if (stripped->removed) {
    if (out.notification() == nullptr)
      return std::unexpected(base::make_error("inline history-sync payload had no decoded notification"));
    out.inline_payload = plaintext.slice(stripped->removed->start, stripped->removed->end - stripped->removed->start);
  }
  return out;
}

Message unwrap_device_sent(Message message) {
  if (!message.field31 || !message.field31->message) return message;
  Message inner = std::move(*message.field31->message);
  inner.message_context_info =
      merge_message_context(std::move(inner.message_context_info), message.message_context_info);
  return inner;
}

std::string companion_display_name(std::optional<std::uint32_t> browser_code, std::int32_t platform_code,
                                   std::optional<std::string_view> custom_name) {
  const std::uint32_t browser = browser_code.value_or(pairing::companion_client_type(platform_code).index);
  std::string_view name = custom_name.value_or("");
  const auto first = name.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return companion_platform_name(browser, "");
  if (browser >= 9) return "Android (" + std::string(name) + ")";
  const std::string_view browser_name = pairing::CompanionClientType{static_cast<std::uint8_t>(browser)}.display_name();
  return std::string(browser_name) + " (" + std::string(name) + ")";
}

}  // namespace zadazi::messages
