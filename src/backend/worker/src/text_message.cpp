#include "worker/internal/text_message.h"

#include "message_schema/media.schema.h"
#include "message_schema/text_message.schema.h"
#include "worker/internal/web_links.h"
#include "zadazi/messages/message_helpers.h"

namespace velmora::backend::worker {

namespace ms = message_schema;

namespace {
constexpr std::string_view kEveryone = "mention-all";

ms::ContextInfo* context_of_content(ms::Message& m) {
  auto ctx = [](auto& box) -> ms::ContextInfo* { return box ? &box->context_info.get_or_insert_default() : nullptr; };
  if (m.text_message) return ctx(m.text_message);
  if (m.image_message) return ctx(m.image_message);
  if (m.video_message) return ctx(m.video_message);
  if (m.audio_message) return ctx(m.audio_message);
  if (m.document_message) return ctx(m.document_message);
  if (m.sticker_message) return ctx(m.sticker_message);
  return nullptr;
}

// The message a quote wraps, down through the wrappers, made writable.
ms::Message* innermost_mut(ms::Message& m) {
  ms::Message* cur = &m;
  if (cur->field31 && cur->field31->message) cur = cur->field31->message.get();
  for (auto wrapper : {&ms::Message::wrapper_40, &ms::Message::view_once_wrapper_37, &ms::Message::view_once_wrapper_55,
                       &ms::Message::view_once_wrapper_59, &ms::Message::wrapper_53, &ms::Message::wrapper_58}) {
    auto& w = cur->*wrapper;
    if (w && w->message) cur = w->message.get();
  }
  return cur;
}

void clear_everyone(ms::ContextInfo& c) {
  if (!c.mention_flags) return;
  const std::uint32_t rest = *c.mention_flags & ~1u;
  if (rest == 0) {
    c.mention_flags.reset();
  } else {
    c.mention_flags = rest;
  }
}
}  // namespace

SplitMentions split_mentions(const std::vector<std::string>& mentions) {
  SplitMentions out;
  for (const auto& m : mentions) {
    if (m == kEveryone) {
      out.everyone = true;
    } else {
      out.ids.push_back(m);
    }
  }
  return out;
}

ms::Message build_text_message(const std::string& text, std::optional<ms::ContextInfo> context,
                               const std::vector<std::string>& mentions) {
  ms::Message m;
  auto split = split_mentions(mentions);
  if (split.ids.empty() && !split.everyone) {
    if (!context) {
      m.text = text;
      return m;
    }
    auto& t = m.text_message.emplace();
    t.text = text;
    t.context_info = std::move(*context);
    return m;
  }
  ms::ContextInfo c = context ? std::move(*context) : ms::ContextInfo{};
  if (!split.ids.empty()) c.mentioned_jids = std::move(split.ids);
  if (split.everyone) c.mention_flags = c.mention_flags.value_or(0) | 1u;
  auto& t = m.text_message.emplace();
  t.text = text;
  t.context_info = std::move(c);
  return m;
}

ms::ContextInfo placeholder_quoted_media(std::uint8_t kind) {
  ms::Message quoted;
  switch (kind) {
    case 1:
      quoted.video_message.emplace().field20 = true;
      break;
    case 2: {
      auto& a = quoted.audio_message.emplace();
      a.ptt = true;
      a.field21 = true;
      break;
    }
    case 3: {
      auto& a = quoted.audio_message.emplace();
      a.ptt = false;
      a.field21 = true;
      break;
    }
    default:
      quoted.image_message.emplace().view_once = true;
      break;
  }
  ms::ContextInfo c;
  c.quoted_message = std::move(quoted);
  return c;
}

void strip_mention_all(ms::ContextInfo& context) {
  clear_everyone(context);
  if (!context.quoted_message) return;
  ms::Message* inner = innermost_mut(*context.quoted_message);
  const ms::Message& view = *inner;
  auto has_everyone = [](const ms::ContextInfo* c) { return c && c->mention_flags && (*c->mention_flags & 1u) != 0; };
  const ms::ContextInfo* existing = nullptr;
  if (view.text_message && view.text_message->context_info) existing = view.text_message->context_info.get();
  if (!existing && view.image_message && view.image_message->context_info)
    existing = view.image_message->context_info.get();
  if (!existing && view.video_message && view.video_message->context_info)
    existing = view.video_message->context_info.get();
  if (!has_everyone(existing)) return;
  if (ms::ContextInfo* c = context_of_content(*inner)) clear_everyone(*c);
}

std::optional<content::LinkPreview> attach_link_preview(ms::Message& message, const std::string& text,
                                                        const FetchedLinkPreview& preview) {
  auto link = first_web_link(text);
  if (!link) return std::nullopt;
  auto parsed_link = parse_web_link(*link);
  auto parsed_url = parse_web_link(preview.url);
  if (parsed_link.has_value() != parsed_url.has_value()) return std::nullopt;
  if (parsed_link && *parsed_link != *parsed_url) return std::nullopt;
  if (!message.text_message) {
    auto& t = message.text_message.emplace();
    t.text = message.text.value_or(text);
    message.text.reset();
  }
  auto& t = *message.text_message;
  t.link_url = *link;
  t.preview_title = preview.title;
  t.preview_description = preview.description;
  t.field10 = 0;
  if (preview.thumbnail) {
    t.field16 = std::string(preview.thumbnail->begin(), preview.thumbnail->end());
    if (auto size = jpeg_dimensions(*preview.thumbnail)) {
      t.field25 = size->first;
      t.field24 = size->second;
    }
  }
  return content::LinkPreview{parsed_url.value_or(preview.url), preview.title, preview.description};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_dimensions(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const std::size_t length = (static_cast<std::size_t>(b[i + 2]) << 8) | b[i + 3];
    if (length < 2 || i + 2 + length > b.size()) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7) return std::nullopt;
      const std::uint32_t height = (static_cast<std::uint32_t>(b[i + 5]) << 8) | b[i + 6];
      const std::uint32_t width = (static_cast<std::uint32_t>(b[i + 7]) << 8) | b[i + 8];
      if (width == 0 || height == 0) return std::nullopt;
      return std::pair{width, height};
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    i += 2 + length;
  }
  return std::nullopt;
}

}  // namespace velmora::backend::worker
