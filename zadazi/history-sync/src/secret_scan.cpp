#include "zadazi/history_sync/secret_scan.h"

#include "internal/raw_walk.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "zadazi/iq/message_contents.h"

namespace zadazi::history_sync {

namespace {

using history_sync_internal::as_text;
using history_sync_internal::RawWalk;
using history_sync_internal::valid_utf8;
using Kind = ScanOutcome::Kind;

// The content kinds, by bit: the Message field and the field of its ContextInfo.
struct ContentKind {
  std::uint32_t field;
  std::uint32_t context_field;
};
constexpr ContentKind kContentKinds[] = {
    {6, 17},   {3, 17},  {9, 17},   {66, 17}, {8, 17},   {7, 17},  {26, 17}, {5, 17},  {18, 17}, {4, 17},
    {13, 17},  {42, 8},  {43, 3},   {36, 8},  {39, 4},   {25, 3},  {29, 3},  {45, 15}, {48, 15}, {49, 5},
    {60, 5},   {64, 5},  {30, 17},  {38, 17}, {28, 7},   {75, 1},  {86, 11}, {78, 6},  {111, 5}, {119, 5},
    {10, 7},   {54, 1},  {70, 7},   {83, 17}, {88, 3},   {97, 4},  {102, 1}, {113, 5}, {115, 3}, {122, 1},
    {125, 17}, {129, 5}, {135, 17}, {136, 1}, {140, 17}, {141, 17}};
static_assert(std::size(kContentKinds) == 46);

constexpr std::uint32_t kSlotFields[6] = {31, 40, 37, 55, 53, 58};
constexpr int kMaxDescents = 40;

int content_bit(std::uint32_t field) {
  for (int i = 0; i < 46; ++i)
    if (kContentKinds[i].field == field) return i;
  return -1;
}
int slot_of(std::uint32_t field) {
  for (int i = 0; i < 6; ++i)
    if (kSlotFields[i] == field) return i;
  return -1;
}
bool is_special(std::uint32_t field) { return field == 49 || field == 60 || field == 64 || field == 75; }

template <class T>
Scanned<T> stop(ScanStop s) {
  return {std::nullopt, s};
}

// Every field 22 of one ContextInfo sets or clears the kind's bit; the last one decides.
std::optional<ScanStop> scan_context(Payload context, int bit, std::uint64_t& flags) {
  RawWalk w(context);
  while (!w.done()) {
    const auto key = w.key();
    if (!key) return ScanStop::Skip;
    if (key->number == 22) {
      if (key->wire != 0) return ScanStop::Skip;
      const auto v = w.varint();
      if (!v) return ScanStop::Skip;
      const std::uint64_t mask = std::uint64_t{1} << bit;
      flags = *v != 0 ? (flags | mask) : (flags & ~mask);
      continue;
    }
    if (auto s = w.skip(key->wire)) return s;
  }
  return std::nullopt;
}

std::optional<ScanStop> scan_content(Payload content, const ContentKind& kind, int bit, std::uint64_t& flags) {
  RawWalk w(content);
  while (!w.done()) {
    const auto key = w.key();
    if (!key) return ScanStop::Skip;
    if (key->number == kind.context_field) {
      if (key->wire != 2) return ScanStop::Skip;
      const auto body = w.bytes();
      if (!body) return ScanStop::Skip;
      if (auto s = scan_context(*body, bit, flags)) return s;
      continue;
    }
    if (auto s = w.skip(key->wire)) return s;
  }
  return std::nullopt;
}

std::optional<ScanStop> scan_context_block(Payload block, MessageLevelScan& level) {
  RawWalk w(block);
  while (!w.done()) {
    const auto key = w.key();
    if (!key) return ScanStop::Skip;
    if (key->number == 3) {
      if (key->wire != 2) return ScanStop::Skip;
      const auto secret = w.bytes();
      if (!secret) return ScanStop::Skip;
      level.secret = *secret;
      continue;
    }
    if (key->number == 7 && (key->wire == 0 || key->wire == 1 || key->wire == 2 || key->wire == 5))
      level.bot_marker = true;
    if (auto s = w.skip(key->wire)) return s;
  }
  return std::nullopt;
}

// The inner message field of one wrapper slot: found (with its payload), absent, or a stop.
Scanned<std::optional<Payload>> inner_message(Payload wrapper, std::uint32_t inner_field) {
  RawWalk w(wrapper);
  std::optional<Payload> found;
  while (!w.done()) {
    const auto key = w.key();
    if (!key) return stop<std::optional<Payload>>(ScanStop::Skip);
    if (key->number == inner_field) {
      if (key->wire != 2) return stop<std::optional<Payload>>(ScanStop::Skip);
      const auto body = w.bytes();
      if (!body) return stop<std::optional<Payload>>(ScanStop::Skip);
      if (found) return stop<std::optional<Payload>>(ScanStop::FullDecode);
      found = *body;
      continue;
    }
    if (auto s = w.skip(key->wire)) return stop<std::optional<Payload>>(*s);
  }
  return {found, ScanStop::Skip};
}

// The decoded message one unwrapping step below `m`, in slot order.
const message_schema::Message* decoded_inner(const message_schema::Message& m) {
  if (m.field31 && m.field31->message) return m.field31->message.get();
  for (const auto w : {&message_schema::Message::wrapper_40, &message_schema::Message::view_once_wrapper_37,
                       &message_schema::Message::view_once_wrapper_55, &message_schema::Message::wrapper_53,
                       &message_schema::Message::wrapper_58})
    if ((m.*w) && (m.*w)->message) return (m.*w)->message.get();
  return nullptr;
}

// The innermost decoded message, and whether unwrapping ended before its 40 steps ran out.
std::pair<const message_schema::Message*, bool> decoded_innermost(const message_schema::Message& message) {
  const message_schema::Message* m = &message;
  for (int steps = 0; steps < kMaxDescents; ++steps) {
    const auto* inner = decoded_inner(*m);
    if (inner == nullptr) return {m, true};
    m = inner;
  }
  return {m, false};
}

bool context_bot(const message_schema::Message& m) { return m.message_context_info && m.message_context_info->field7; }

}  // namespace

std::optional<ScanStop> scan_message_key(Payload key_bytes, MessageKeyFields& out) {
  RawWalk w(key_bytes);
  while (!w.done()) {
    const auto key = w.key();
    if (!key) return ScanStop::Skip;
    if (key->number == 2) {
      if (key->wire != 0) return ScanStop::Skip;
      const auto v = w.varint();
      if (!v) return ScanStop::Skip;
      out.from_me = *v != 0;
      continue;
    }
    if (key->number == 3 || key->number == 4) {
      if (key->wire != 2) return ScanStop::Skip;
      const auto text = w.bytes();
      if (!text || !valid_utf8(*text)) return ScanStop::Skip;
      (key->number == 3 ? out.message_id : out.participant) = as_text(*text);
      continue;
    }
    if (auto s = w.skip(key->wire)) return s;
  }
  return std::nullopt;
}

Scanned<MessageLevelScan> scan_message_level(Payload message) {
  MessageLevelScan level;
  RawWalk w(message);
  while (!w.done()) {
    const auto key = w.key();
    if (!key) return stop<MessageLevelScan>(ScanStop::Skip);
    const int slot = slot_of(key->number);
    const int bit = content_bit(key->number);
    if (key->number != 35 && slot < 0 && bit < 0) {
      if (auto s = w.skip(key->wire)) return stop<MessageLevelScan>(*s);
      continue;
    }
    if (key->wire != 2) return stop<MessageLevelScan>(ScanStop::Skip);
    const auto body = w.bytes();
    if (!body) return stop<MessageLevelScan>(ScanStop::Skip);
    if (key->number == 35) {
      if (auto s = scan_context_block(*body, level)) return stop<MessageLevelScan>(*s);
    } else if (slot >= 0) {
      if (level.present[static_cast<std::size_t>(slot)]) return stop<MessageLevelScan>(ScanStop::FullDecode);
      level.present[static_cast<std::size_t>(slot)] = true;
      level.slots[static_cast<std::size_t>(slot)] = *body;
    } else {
      if (is_special(key->number)) level.special_content = true;
      if (!body->empty())
        if (auto s = scan_content(*body, kContentKinds[bit], bit, level.context_flags))
          return stop<MessageLevelScan>(*s);
    }
  }
  return {level, ScanStop::Skip};
}

Scanned<MessageLevelScan> descend_wrapped_messages(const MessageLevelScan& outermost) {
  MessageLevelScan current = outermost;
  for (int descents = 0;;) {
    std::optional<Payload> inner;
    for (std::size_t slot = 0; slot < 6 && !inner; ++slot) {
      if (!current.present[slot]) continue;
      auto found = inner_message(current.slots[slot], slot == 0 ? 2 : 1);
      if (!found.value) return stop<MessageLevelScan>(found.stop);
      inner = *found.value;
    }
    if (!inner) return {current, ScanStop::Skip};
    if (++descents >= kMaxDescents) return stop<MessageLevelScan>(ScanStop::FullDecode);
    auto next = scan_message_level(*inner);
    if (!next.value) return next;
    current = *next.value;
  }
}

ScanOutcome extract_history_secret_candidate(Payload history_message) {
  const ScanOutcome skip{Kind::Skip, {}};
  const ScanOutcome full{Kind::FullDecode, {}};
  auto outcome = [&](ScanStop s) { return s == ScanStop::FullDecode ? full : skip; };
  if (history_message.empty()) return skip;

  HistorySecretCandidate c;
  MessageKeyFields key_fields;
  std::optional<Payload> waiting_key;
  int keys_met = 0;
  std::optional<Payload> message;
  std::optional<Payload> participant;
  bool secret_present = false;

  RawWalk outer(history_message);
  while (!outer.done()) {
    const auto key = outer.key();
    if (!key) return skip;
    if (key->number != 1) {
      if (auto s = outer.skip(key->wire)) return outcome(*s);
      continue;
    }
    if (key->wire != 2) return skip;
    const auto info = outer.bytes();
    if (!info) return skip;
    RawWalk w(*info);
    while (!w.done()) {
      const auto k = w.key();
      if (!k) return skip;
      const std::uint32_t n = k->number;
      if (n != 1 && n != 2 && n != 3 && n != 5 && n != 49) {
        if (auto s = w.skip(k->wire)) return outcome(*s);
        continue;
      }
      if (n == 3) {
        if (k->wire != 0) return skip;
        const auto v = w.varint();
        if (!v) return skip;
        c.timestamp = *v;
        continue;
      }
      if (k->wire != 2) return skip;
      const auto body = w.bytes();
      if (!body) return skip;
      if (n == 1) {
        // The first key waits until a second one is met; later ones are scanned at once.
        if (++keys_met == 1) {
          waiting_key = *body;
          continue;
        }
        if (waiting_key) {
          if (auto s = scan_message_key(*waiting_key, key_fields)) return outcome(*s);
          waiting_key.reset();
        }
        if (auto s = scan_message_key(*body, key_fields)) return outcome(*s);
      } else if (n == 2) {
        if (message) return full;
        message = *body;
      } else if (n == 5) {
        participant = *body;
      } else {
        c.secret = *body;
        secret_present = true;
      }
    }
  }

  std::optional<MessageLevelScan> outer_level;
  if (!message) {
    if (!secret_present) return skip;
  } else {
    auto level = scan_message_level(*message);
    if (!level.value) return outcome(level.stop);
    if (!secret_present) {
      if (level.value->secret.empty()) return skip;
      c.secret = level.value->secret;
    }
    outer_level = *level.value;
  }

  if (waiting_key)
    if (auto s = scan_message_key(*waiting_key, key_fields)) return outcome(*s);
  if (participant) {
    if (!valid_utf8(*participant)) return skip;
    c.participant = as_text(*participant);
  }
  if (!key_fields.message_id) return skip;
  c.message_id = *key_fields.message_id;
  c.key_participant = key_fields.participant;
  c.from_me = key_fields.from_me;

  if (outer_level) {
    auto innermost = descend_wrapped_messages(*outer_level);
    if (!innermost.value) return outcome(innermost.stop);
    if (innermost.value->context_flags != 0) return skip;
    c.special_content = innermost.value->special_content;
    c.bot_marker = outer_level->bot_marker || innermost.value->bot_marker;
  }
  return {Kind::Found, c};
}

bool message_has_bot_marker(const message_schema::Message& message) {
  if (context_bot(message)) return true;
  return context_bot(*decoded_innermost(message).first);
}

bool innermost_has_special_content(const message_schema::Message& message) {
  const auto& m = *decoded_innermost(message).first;
  return m.poll_creation_message || m.poll_creation_message_60 || m.poll_creation_message_64 || m.event_message;
}

bool innermost_context_flag_set(const message_schema::Message& message) {
  const auto [m, complete] = decoded_innermost(message);
  if (!complete) return false;
  for (const iq::ContextSlot* slot : iq::present_content_contexts(*m))
    if (*slot && (*slot)->forwarded.value_or(false)) return true;
  return false;
}

}  // namespace zadazi::history_sync
