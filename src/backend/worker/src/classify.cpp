#include "worker/internal/classify.h"

#include <algorithm>

#include "message_schema/ai_response.schema.h"
#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/text_message.schema.h"
#include "worker/internal/web_links.h"
#include "zadazi/messages/message_helpers.h"

namespace velmora::backend::worker {

namespace ms = message_schema;
namespace k = content::kind;

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` and its length; a broken sequence counts as one non-space byte.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t c = b & (0x7F >> n);
  for (std::size_t j = 1; j < n; ++j) {
    const auto cb = static_cast<unsigned char>(s[i + j]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, n};
}

const Message* nested(const ms::MessageWrapper* w) { return w && w->message ? w->message.get() : nullptr; }

const Message& unwrap_once_each(const Message& m) {
  const Message* cur = &m;
  if (cur->field31 && cur->field31->message) cur = cur->field31->message.get();
  for (auto wrapper : {&Message::wrapper_40, &Message::view_once_wrapper_37, &Message::view_once_wrapper_55,
                       &Message::view_once_wrapper_59, &Message::wrapper_53, &Message::wrapper_58}) {
    if (const Message* inner = nested((cur->*wrapper).get())) cur = inner;
  }
  return *cur;
}

content::Media media_of(const std::optional<std::string>& mime, const std::optional<std::uint64_t>& size,
                        const std::optional<std::uint32_t>& width, const std::optional<std::uint32_t>& height) {
  content::Media media;
  media.mime = mime.value_or("");
  media.size = size.value_or(0);
  media.width = width;
  media.height = height;
  media.path = std::nullopt;
  return media;
}

// The preview of an extended text: a title or description or thumbnail, and a web link.
std::optional<content::LinkPreview> text_preview(const ms::TextMessage& t, const std::string& text) {
  auto title = non_blank_text(t.preview_title);
  auto description = non_blank_text(t.preview_description);
  if (!title && !description && !t.field16) return std::nullopt;
  std::optional<std::string> url;
  if (t.link_url) url = parse_web_link(*t.link_url);
  if (!url)
    if (auto first = first_web_link(text)) url = parse_web_link(*first);
  if (!url) return std::nullopt;
  return content::LinkPreview{std::move(*url), std::move(title), std::move(description)};
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, n] = code_point_at(text, begin);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto [c, n] = code_point_at(text, i);
    i += n;
    if (!is_unicode_space(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < text->size();) {
    auto [c, n] = code_point_at(*text, i);
    if (!is_unicode_space(c)) return text;
    i += n;
  }
  return std::nullopt;
}

std::string hex_text_of_first(const std::optional<std::vector<std::uint8_t>>& a,
                              const std::optional<std::vector<std::uint8_t>>& b) {
  const std::vector<std::uint8_t>* pick = a && !a->empty() ? &*a : b && !b->empty() ? &*b : nullptr;
  if (!pick) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(pick->size() * 2);
  for (auto byte : *pick) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

content::Content unsupported_content(std::string what) { return k::Unsupported{std::move(what)}; }

const Message* unwrap_message(const Message& message, bool follow_67) {
  const Message* cur = &unwrap_once_each(message);
  if (!follow_67) return cur;
  // Bounded by the message's own nesting (the decoder limits depth).
  while (cur->wrapper_67) {
    const Message* inner = nested(cur->wrapper_67.get());
    if (!inner) return nullptr;
    cur = &unwrap_once_each(*inner);
  }
  return cur;
}

std::optional<std::string> message_text(const Message& message) {
  const Message& m = *unwrap_message(message, false);
  if (m.text && !m.text->empty()) return m.text;
  if (m.text_message && m.text_message->text) return m.text_message->text;
  return std::nullopt;
}

std::optional<std::pair<content::Content, std::optional<std::string>>> live_location_content(
    const ms::LocationMessage* location, const ms::LiveLocationContent* live) {
  if (live) {
    k::LiveLocation l;
    l.latitude = live->latitude.value_or(0);
    l.longitude = live->longitude.value_or(0);
    l.accuracy_m = live->accuracy_meters;
    l.speed_mps = live->speed_meters_per_second;
    l.heading_deg = live->heading_degrees;
    l.sequence = live->sequence.value_or(0);
    std::optional<std::string> continues;
    if (live->context_info && live->context_info->quoted_message_id && !live->context_info->quoted_message_id->empty())
      continues = live->context_info->quoted_message_id;
    return std::pair{content::Content{l}, std::move(continues)};
  }
  if (location && location->live.value_or(false)) {
    k::LiveLocation l;
    l.latitude = location->latitude.value_or(0);
    l.longitude = location->longitude.value_or(0);
    l.accuracy_m = location->accuracy_meters;
    l.speed_mps = location->speed_mps;
    l.heading_deg = location->heading_degrees;
    return std::pair{content::Content{l}, std::optional<std::string>()};
  }
  return std::nullopt;
}

namespace {

std::optional<content::Content> classify_unwrapped(const Message& m) {
  if (auto text = message_text(m)) {
    k::Text t{*text, std::nullopt};
    if (m.text_message) t.preview = text_preview(*m.text_message, *text);
    return t;
  }
  if (const auto* i = m.image_message.get()) {
    k::Image out;
    out.caption = non_blank_text(i->caption);
    out.media = media_of(i->mimetype, i->file_length, i->width, i->height);
    return out;
  }
  if (const auto* v = m.video_message ? m.video_message.get() : m.video_message_66.get()) {
    k::Video out;
    out.caption = non_blank_text(v->caption);
    out.media = media_of(v->mime_type, v->file_length, v->width, v->height);
    out.seconds = v->seconds;
    out.gif = v->gif.value_or(false);
    out.note = !m.video_message;
    return out;
  }
  if (const auto* a = m.audio_message.get()) {
    k::Audio out;
    out.media = media_of(a->mime_type, a->file_length, std::nullopt, std::nullopt);
    out.seconds = a->seconds;
    out.voice_note = a->ptt.value_or(false);
    if (a->waveform) out.waveform = std::vector<std::uint8_t>(a->waveform->begin(), a->waveform->end());
    return out;
  }
  if (const auto* d = m.document_message.get()) {
    k::Document out;
    out.file_name =
        non_blank_text(d->file_name).value_or(non_blank_text(d->title).value_or(std::string(kDefaultDocumentName)));
    out.media = media_of(d->mimetype, d->file_length, std::nullopt, std::nullopt);
    out.pages = d->page_count;
    out.caption = non_blank_text(d->caption);
    return out;
  }
  const ms::StickerMessage* sticker = m.sticker_message.get();
  bool through_74 = false;
  if (!sticker && m.sticker_wrapper_74) {
    if (const Message* inner = nested(m.sticker_wrapper_74.get()); inner && inner->sticker_message) {
      sticker = inner->sticker_message.get();
      through_74 = true;
    }
  }
  if (sticker) {
    k::Sticker out;
    out.media = media_of(sticker->mime_type, sticker->file_length, sticker->width, sticker->height);
    const bool vector = through_74 || out.media.mime == "application/was";
    if (vector) {
      out.media.mime = "application/was";
      out.animated = true;
    } else {
      out.animated = sticker->is_animated.value_or(false);
    }
    return out;
  }
  if (const auto* l = m.location_message.get()) {
    if (l->live.value_or(false)) {
      auto live = live_location_content(l, m.live_location_content.get());
      return live ? std::optional(std::move(live->first)) : std::nullopt;
    }
    k::Location out;
    out.latitude = l->latitude.value_or(0);
    out.longitude = l->longitude.value_or(0);
    out.name = non_blank_text(l->name);
    out.address = non_blank_text(l->address);
    return out;
  }
  if (m.live_location_content) {
    auto live = live_location_content(nullptr, m.live_location_content.get());
    return live ? std::optional(std::move(live->first)) : std::nullopt;
  }
  if (const auto* c = m.contact_card.get()) {
    return k::Contact{non_blank_text(c->display_name).value_or(std::string(kDefaultContactName)),
                      c->vcard.value_or("")};
  }
  if (const auto* c = m.contacts_array_message.get()) {
    k::Contact out;
    out.display_name = non_blank_text(c->display_name).value_or(std::to_string(c->contacts.size()) + " contacts");
    for (std::size_t i = 0; i < c->contacts.size(); ++i) {
      if (i != 0) out.vcard += '\n';
      out.vcard += c->contacts[i].vcard.value_or("");
    }
    return out;
  }
  if (const auto* p = m.poll_creation_message      ? m.poll_creation_message.get()
                      : m.poll_creation_message_60 ? m.poll_creation_message_60.get()
                                                   : m.poll_creation_message_64.get()) {
    k::Poll out;
    out.question = non_blank_text(p->question).value_or(std::string(kDefaultPollQuestion));
    for (const auto& o : p->options) out.options.push_back(o.field1.value_or(""));
    out.state.selectable = p->selectable_count.value_or(0);
    return out;
  }
  if (m.field80) return k::PhoneOnly{false, false, std::nullopt};
  if (const auto* ai = m.ai_response_message.get()) {
    std::string text;
    bool any = false;
    for (const auto& section : ai->sections) {
      if (!section.text) continue;
      if (any) text += "\n\n";
      text += *section.text;
      any = true;
    }
    if (any) return k::Text{std::move(text), std::nullopt};
    return unsupported_content("Meta AI reply");
  }
  if (m.field83 || m.wrapper_92) return std::nullopt;
  if (m.group_invite_message) return unsupported_content("group invite");
  if (m.event_message) return unsupported_content("event");
  if (const auto* s = m.sticker_pack_message.get()) {
    k::StickerPack out;
    out.name = s->name.value_or("");
    out.publisher = s->publisher.value_or("");
    out.count = static_cast<std::uint32_t>(s->stickers.size());
    out.caption = non_blank_text(s->caption);
    return out;
  }
  if (m.order_message || m.product_message) return unsupported_content("product");
  if (m.field16 || m.field22 || m.field41 || m.field44) return unsupported_content("payment");
  if (m.call_message) return unsupported_content("call");
  if (m.field98 || m.poll_update_message) return std::nullopt;
  if (m.field2 || m.field15 || m.field31 || m.field47 || m.pin_message || m.enc_addon_message || m.pin_message_63 ||
      m.group_history_message || m.enc_addon_message_71 || m.enc_addon_message_76 || m.secret_encrypted_message ||
      m.wrapper_100 || m.field102 || m.field121 || m.field123 || m.wrapped_string)
    return std::nullopt;
  Message rest = m;
  rest.message_context_info.reset();
  if (rest.encoded_len() == 0) return std::nullopt;
  return unsupported_content("message");
}

}  // namespace

std::optional<content::Content> classify_message_content(const Message& message) {
  const Message* m = unwrap_message(message, true);
  if (!m) return std::nullopt;
  auto out = classify_unwrapped(*m);
  if (!out || !zadazi::messages::is_view_once(message)) return out;
  using settings::MediaKind;
  if (std::holds_alternative<k::Image>(*out)) return k::PhoneOnly{true, false, MediaKind::Photo};
  if (std::holds_alternative<k::Video>(*out)) return k::PhoneOnly{true, false, MediaKind::Video};
  if (const auto* a = std::get_if<k::Audio>(&*out))
    return k::PhoneOnly{true, false, a->voice_note ? MediaKind::Voice : MediaKind::Audio};
  return out;
}

const ms::ContextInfo* message_context_info(const Message& message) {
  const Message* mp = unwrap_message(message, true);
  if (!mp) return nullptr;
  const Message& m = *mp;
  auto ctx = [](const auto& box) -> const ms::ContextInfo* {
    return box && box->context_info ? box->context_info.get() : nullptr;
  };
  if (m.ai_response_message) return ctx(m.ai_response_message);
  if (m.text_message) return ctx(m.text_message);
  if (m.image_message) return ctx(m.image_message);
  if (m.video_message) return ctx(m.video_message);
  if (m.video_message_66) return ctx(m.video_message_66);
  if (m.audio_message) return ctx(m.audio_message);
  if (m.document_message) return ctx(m.document_message);
  if (m.sticker_message) return ctx(m.sticker_message);
  if (m.sticker_wrapper_74)
    if (const Message* inner = nested(m.sticker_wrapper_74.get()); inner && inner->sticker_message)
      return ctx(inner->sticker_message);
  if (m.location_message) return ctx(m.location_message);
  if (m.live_location_content) return ctx(m.live_location_content);
  if (m.contact_card) return ctx(m.contact_card);
  if (m.contacts_array_message) return ctx(m.contacts_array_message);
  if (m.poll_creation_message) return ctx(m.poll_creation_message);
  if (m.poll_creation_message_60) return ctx(m.poll_creation_message_60);
  if (m.poll_creation_message_64) return ctx(m.poll_creation_message_64);
  if (m.sticker_pack_message) return ctx(m.sticker_pack_message);
  return nullptr;
}

bool message_is_forwarded(const Message& message) {
  const auto* c = message_context_info(message);
  return c && (c->forwarded.value_or(false) || c->forward_count.value_or(0) > 0);
}

std::vector<std::string> message_mentioned_ids(const Message& message) {
  std::vector<std::string> out;
  const auto* c = message_context_info(message);
  if (!c) return out;
  out = c->mentioned_jids;
  if ((c->mention_flags.value_or(0) & 1u) != 0 && std::find(out.begin(), out.end(), "mention-all") == out.end())
    out.emplace_back("mention-all");
  return out;
}

std::optional<std::vector<std::uint8_t>> message_thumbnail(const Message& message) {
  const Message& m = *unwrap_message(message, false);
  const std::optional<std::string>* bytes = nullptr;
  std::optional<std::string> none;
  if (m.image_message) {
    bytes = &m.image_message->thumbnail;
  } else if (m.video_message || m.video_message_66) {
    bytes = m.video_message ? &m.video_message->field16 : &m.video_message_66->field16;
  } else if (m.document_message) {
    bytes = &m.document_message->field16;
  } else if (m.location_message) {
    bytes = &m.location_message->field16;
  } else if (m.live_location_content) {
    bytes = &m.live_location_content->field16;
  } else if (m.text_message) {
    bytes = &m.text_message->field16;
  } else {
    bytes = &none;
  }
  if (!*bytes || (*bytes)->empty()) return std::nullopt;
  return std::vector<std::uint8_t>((*bytes)->begin(), (*bytes)->end());
}

std::optional<std::string> reaction_target_id(const Message& message) {
  const Message& m = *unwrap_message(message, false);
  if (m.reaction_message) {
    if (!m.reaction_message->key || !m.reaction_message->key->id) return std::nullopt;
    return m.reaction_message->key->id;
  }
  if (m.enc_addon_message) {
    const auto& key = m.enc_addon_message->target_message_key;
    if (!key || !key->id) return std::nullopt;
    return key->id;
  }
  return std::nullopt;
}

}  // namespace velmora::backend::worker
