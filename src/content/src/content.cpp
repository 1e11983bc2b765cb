#include "velmora/content/content.h"

#include <fmt/core.h>

#include <array>
#include <cmath>

#include "zadazi/base/try.h"

namespace velmora::content {
namespace {

using json::Fields;
using json::Value;
using settings::CallStatus;
using settings::MediaKind;

constexpr std::array<std::string_view, 17> kTags = {
    "text",    "interactive",        "image",       "video",        "audio",   "document",
    "sticker", "sticker_pack",       "location",    "livelocation", "contact", "poll",
    "revoked", "disappearing_timer", "unsupported", "phoneonly",    "call"};
constexpr std::array<std::string_view, 17> kRecordNames = {
    "struct Text",     "struct Interactive",       "struct Image",       "struct Video",
    "struct Audio",    "struct Document",          "struct Sticker",     "struct StickerPack",
    "struct Location", "struct LiveLocation",      "struct Contact",     "struct Poll",
    "struct Revoked",  "struct DisappearingTimer", "struct Unsupported", "struct PhoneOnly",
    "struct Call"};

constexpr std::array<std::string_view, 2> kTextKeys = {"text", "preview"};
constexpr std::array<std::string_view, 2> kInteractiveKeys = {"text", "card"};
constexpr std::array<std::string_view, 3> kImageKeys = {"caption", "media", "motion"};
constexpr std::array<std::string_view, 5> kVideoKeys = {"caption", "media", "seconds", "gif", "note"};
constexpr std::array<std::string_view, 4> kAudioKeys = {"media", "seconds", "voice_note", "waveform"};
constexpr std::array<std::string_view, 4> kDocumentKeys = {"media", "file_name", "caption", "pages"};
constexpr std::array<std::string_view, 2> kStickerKeys = {"media", "animated"};
constexpr std::array<std::string_view, 4> kPackKeys = {"name", "publisher", "count", "caption"};
constexpr std::array<std::string_view, 4> kLocationKeys = {"latitude", "longitude", "name", "address"};
constexpr std::array<std::string_view, 9> kLiveKeys = {"latitude",  "longitude",   "accuracy_m",
                                                       "speed_mps", "heading_deg", "sequence",
                                                       "ended",     "updated",     "newer_on_phone"};
constexpr std::array<std::string_view, 2> kContactKeys = {"display_name", "vcard"};
constexpr std::array<std::string_view, 3> kPollContentKeys = {"question", "options", "state"};
constexpr std::array<std::string_view, 1> kTimerKeys = {"seconds"};
constexpr std::array<std::string_view, 1> kUnsupportedKeys = {"what"};
constexpr std::array<std::string_view, 3> kPhoneOnlyKeys = {"view_once", "live_location", "once"};
constexpr std::array<std::string_view, 5> kCallKeys = {"video", "status", "duration", "group", "participants"};

// Reading one member: `req` for members every form must carry, `objopt` for optional members that the
// array form must still carry, `opt` for members that may be left off; each converts with `read`.
template <typename T, typename F>
json::Read<void> req(const Fields& f, std::size_t i, std::span<const std::string_view> keys, T& out, F read) {
  TRY_ASSIGN(v, f.required(i));
  TRY_ASSIGN(value, read(*v, keys[i]));
  out = std::move(value);
  return {};
}
template <typename T, typename F>
json::Read<void> objopt(const Fields& f, std::size_t i, std::span<const std::string_view> keys, std::optional<T>& out,
                        F read) {
  TRY_ASSIGN(v, f.object_optional(i));
  TRY_ASSIGN(value, json::optional_of(v, keys[i], read));
  out = std::move(value);
  return {};
}
template <typename T, typename F>
json::Read<void> opt(const Fields& f, std::size_t i, std::span<const std::string_view> keys, std::optional<T>& out,
                     F read) {
  TRY_ASSIGN(value, json::optional_of(f.get(i), keys[i], read));
  out = std::move(value);
  return {};
}

template <typename R>
auto record_of(R (*read)(const Value&)) {
  return [read](const Value& v, std::string_view) { return read(v); };
}
auto u64 = [](const Value& v, std::string_view key) { return json::unsigned_of(v, key, UINT64_MAX); };
template <typename E>
auto parsed_enum() {
  return [](const Value& v, std::string_view key) { return settings::read_enum<E>(v, key, json::EnumForm::Parsed); };
}

json::Read<Content> read_kind(std::size_t tag, const Fields& f) {
  switch (tag) {
    case 0: {
      kind::Text k;
      TRY(req(f, 0, kTextKeys, k.text, json::string_of));
      TRY(opt(f, 1, kTextKeys, k.preview, record_of(read_link_preview)));
      return k;
    }
    case 1: {
      kind::Interactive k;
      TRY(req(f, 0, kInteractiveKeys, k.text, json::string_of));
      TRY(opt(f, 1, kInteractiveKeys, k.card, record_of(read_interactive_card)));
      return k;
    }
    case 2: {
      kind::Image k;
      TRY(objopt(f, 0, kImageKeys, k.caption, json::string_of));
      TRY(req(f, 1, kImageKeys, k.media, record_of(read_media)));
      TRY(opt(f, 2, kImageKeys, k.motion, record_of(read_motion)));
      return k;
    }
    case 3: {
      kind::Video k;
      TRY(objopt(f, 0, kVideoKeys, k.caption, json::string_of));
      TRY(req(f, 1, kVideoKeys, k.media, record_of(read_media)));
      TRY(objopt(f, 2, kVideoKeys, k.seconds, json::u32_of));
      TRY(req(f, 3, kVideoKeys, k.gif, json::bool_of));
      TRY(json::take(f, 4, kVideoKeys, k.note, json::bool_of));
      return k;
    }
    case 4: {
      kind::Audio k;
      TRY(req(f, 0, kAudioKeys, k.media, record_of(read_media)));
      TRY(objopt(f, 1, kAudioKeys, k.seconds, json::u32_of));
      TRY(req(f, 2, kAudioKeys, k.voice_note, json::bool_of));
      TRY(json::take(f, 3, kAudioKeys, k.waveform, json::bytes_of));
      return k;
    }
    case 5: {
      kind::Document k;
      TRY(req(f, 0, kDocumentKeys, k.media, record_of(read_media)));
      TRY(req(f, 1, kDocumentKeys, k.file_name, json::string_of));
      TRY(objopt(f, 2, kDocumentKeys, k.caption, json::string_of));
      TRY(objopt(f, 3, kDocumentKeys, k.pages, json::u32_of));
      return k;
    }
    case 6: {
      kind::Sticker k;
      TRY(req(f, 0, kStickerKeys, k.media, record_of(read_media)));
      TRY(req(f, 1, kStickerKeys, k.animated, json::bool_of));
      return k;
    }
    case 7: {
      kind::StickerPack k;
      TRY(req(f, 0, kPackKeys, k.name, json::string_of));
      TRY(req(f, 1, kPackKeys, k.publisher, json::string_of));
      TRY(req(f, 2, kPackKeys, k.count, json::u32_of));
      TRY(objopt(f, 3, kPackKeys, k.caption, json::string_of));
      return k;
    }
    case 8: {
      kind::Location k;
      TRY(req(f, 0, kLocationKeys, k.latitude, json::double_of));
      TRY(req(f, 1, kLocationKeys, k.longitude, json::double_of));
      TRY(objopt(f, 2, kLocationKeys, k.name, json::string_of));
      TRY(objopt(f, 3, kLocationKeys, k.address, json::string_of));
      return k;
    }
    case 9: {
      kind::LiveLocation k;
      TRY(req(f, 0, kLiveKeys, k.latitude, json::double_of));
      TRY(req(f, 1, kLiveKeys, k.longitude, json::double_of));
      TRY(opt(f, 2, kLiveKeys, k.accuracy_m, json::u32_of));
      TRY(opt(f, 3, kLiveKeys, k.speed_mps, json::float_of));
      TRY(opt(f, 4, kLiveKeys, k.heading_deg, json::u32_of));
      TRY(json::take(f, 5, kLiveKeys, k.sequence, json::signed_of));
      TRY(json::take(f, 6, kLiveKeys, k.ended, json::bool_of));
      TRY(json::take(f, 7, kLiveKeys, k.updated, json::signed_of));
      TRY(json::take(f, 8, kLiveKeys, k.newer_on_phone, json::bool_of));
      return k;
    }
    case 10: {
      kind::Contact k;
      TRY(req(f, 0, kContactKeys, k.display_name, json::string_of));
      TRY(req(f, 1, kContactKeys, k.vcard, json::string_of));
      return k;
    }
    case 11: {
      kind::Poll k;
      TRY(req(f, 0, kPollContentKeys, k.question, json::string_of));
      TRY(req(f, 1, kPollContentKeys, k.options, json::strings_of));
      TRY(json::take(f, 2, kPollContentKeys, k.state, record_of(read_poll_state)));
      return k;
    }
    case 12:
      return kind::Revoked{};
    case 13: {
      kind::DisappearingTimer k;
      TRY(req(f, 0, kTimerKeys, k.seconds, json::u32_of));
      return k;
    }
    case 14: {
      kind::Unsupported k;
      TRY(req(f, 0, kUnsupportedKeys, k.what, json::string_of));
      return k;
    }
    case 15: {
      kind::PhoneOnly k;
      TRY(req(f, 0, kPhoneOnlyKeys, k.view_once, json::bool_of));
      TRY(json::take(f, 1, kPhoneOnlyKeys, k.live_location, json::bool_of));
      TRY(opt(f, 2, kPhoneOnlyKeys, k.once, parsed_enum<MediaKind>()));
      return k;
    }
    default: {
      kind::Call k;
      TRY(req(f, 0, kCallKeys, k.video, json::bool_of));
      TRY(req(f, 1, kCallKeys, k.status, parsed_enum<CallStatus>()));
      TRY(json::take(f, 2, kCallKeys, k.duration, u64));
      TRY(json::take(f, 3, kCallKeys, k.group, json::bool_of));
      TRY(opt(f, 4, kCallKeys, k.participants, json::u32_of));
      return k;
    }
  }
}

std::span<const std::string_view> keys_of(std::size_t tag) {
  static const std::array<std::span<const std::string_view>, 17> kAll = {kTextKeys,
                                                                         kInteractiveKeys,
                                                                         kImageKeys,
                                                                         kVideoKeys,
                                                                         kAudioKeys,
                                                                         kDocumentKeys,
                                                                         kStickerKeys,
                                                                         kPackKeys,
                                                                         kLocationKeys,
                                                                         kLiveKeys,
                                                                         kContactKeys,
                                                                         kPollContentKeys,
                                                                         std::span<const std::string_view>{},
                                                                         kTimerKeys,
                                                                         kUnsupportedKeys,
                                                                         kPhoneOnlyKeys,
                                                                         kCallKeys};
  return kAll[tag];
}

json::Read<std::size_t> tag_of(const Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a content kind string", "kind"));
  const auto& name = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == name) return i;
  }
  return std::unexpected(json::unknown_variant(name, kTags));
}

json::Write<Value> nullable_text(const std::optional<std::string>& t) { return t ? Value(*t) : Value(nullptr); }
Value nullable_u32(const std::optional<std::uint32_t>& n) { return n ? Value(*n) : Value(nullptr); }

json::Write<Value> finite(double d) {
  if (!std::isfinite(d)) return std::unexpected(json::WriteErrc::NotFinite);
  return Value(d);
}

json::Write<Value> write_kind(const Content& content) {
  Value o = Value::object();
  o["kind"] = std::string(kTags[content.index()]);
  auto media = [&](const Media& m) -> json::Write<void> {
    TRY_ASSIGN(v, media_value(m));
    o["media"] = std::move(v);
    return {};
  };
  auto result = std::visit(
      [&](const auto& k) -> json::Write<void> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, kind::Text>) {
          o["text"] = k.text;
          if (k.preview) {
            Value p = Value::object();
            p["url"] = k.preview->url;
            TRY_ASSIGN(title, nullable_text(k.preview->title));
            TRY_ASSIGN(description, nullable_text(k.preview->description));
            p["title"] = std::move(title);
            p["description"] = std::move(description);
            o["preview"] = std::move(p);
          } else {
            o["preview"] = nullptr;
          }
        } else if constexpr (std::is_same_v<K, kind::Interactive>) {
          o["text"] = k.text;
          if (k.card) {
            TRY_ASSIGN(card, interactive_card_value(*k.card));
            o["card"] = std::move(card);
          } else {
            o["card"] = nullptr;
          }
        } else if constexpr (std::is_same_v<K, kind::Image>) {
          o["caption"] = k.caption ? Value(*k.caption) : Value(nullptr);
          TRY(media(k.media));
          if (k.motion) {
            Value m = Value::object();
            if (k.motion->path) {
              TRY_ASSIGN(path, json::path_value(*k.motion->path));
              m["path"] = std::move(path);
            } else {
              m["path"] = nullptr;
            }
            o["motion"] = std::move(m);
          } else {
            o["motion"] = nullptr;
          }
        } else if constexpr (std::is_same_v<K, kind::Video>) {
          o["caption"] = k.caption ? Value(*k.caption) : Value(nullptr);
          TRY(media(k.media));
          o["seconds"] = nullable_u32(k.seconds);
          o["gif"] = k.gif;
          o["note"] = k.note;
        } else if constexpr (std::is_same_v<K, kind::Audio>) {
          TRY(media(k.media));
          o["seconds"] = nullable_u32(k.seconds);
          o["voice_note"] = k.voice_note;
          o["waveform"] = k.waveform;
        } else if constexpr (std::is_same_v<K, kind::Document>) {
          TRY(media(k.media));
          o["file_name"] = k.file_name;
          o["caption"] = k.caption ? Value(*k.caption) : Value(nullptr);
          o["pages"] = nullable_u32(k.pages);
        } else if constexpr (std::is_same_v<K, kind::Sticker>) {
          TRY(media(k.media));
          o["animated"] = k.animated;
        } else if constexpr (std::is_same_v<K, kind::StickerPack>) {
          o["name"] = k.name;
          o["publisher"] = k.publisher;
          o["count"] = k.count;
          o["caption"] = k.caption ? Value(*k.caption) : Value(nullptr);
        } else if constexpr (std::is_same_v<K, kind::Location>) {
          TRY_ASSIGN(lat, finite(k.latitude));
          TRY_ASSIGN(lon, finite(k.longitude));
          o["latitude"] = std::move(lat);
          o["longitude"] = std::move(lon);
          o["name"] = k.name ? Value(*k.name) : Value(nullptr);
          o["address"] = k.address ? Value(*k.address) : Value(nullptr);
        } else if constexpr (std::is_same_v<K, kind::LiveLocation>) {
          TRY_ASSIGN(lat, finite(k.latitude));
          TRY_ASSIGN(lon, finite(k.longitude));
          o["latitude"] = std::move(lat);
          o["longitude"] = std::move(lon);
          o["accuracy_m"] = nullable_u32(k.accuracy_m);
          o["speed_mps"] = k.speed_mps ? json::float_value(*k.speed_mps) : Value(nullptr);
          o["heading_deg"] = nullable_u32(k.heading_deg);
          o["sequence"] = k.sequence;
          o["ended"] = k.ended;
          o["updated"] = k.updated;
          o["newer_on_phone"] = k.newer_on_phone;
        } else if constexpr (std::is_same_v<K, kind::Contact>) {
          o["display_name"] = k.display_name;
          o["vcard"] = k.vcard;
        } else if constexpr (std::is_same_v<K, kind::Poll>) {
          o["question"] = k.question;
          o["options"] = k.options;
          o["state"] = poll_state_value(k.state);
        } else if constexpr (std::is_same_v<K, kind::DisappearingTimer>) {
          o["seconds"] = k.seconds;
        } else if constexpr (std::is_same_v<K, kind::Unsupported>) {
          o["what"] = k.what;
        } else if constexpr (std::is_same_v<K, kind::PhoneOnly>) {
          o["view_once"] = k.view_once;
          o["live_location"] = k.live_location;
          if (k.once) o["once"] = std::string(settings::name_of(*k.once));
        } else if constexpr (std::is_same_v<K, kind::Call>) {
          o["video"] = k.video;
          o["status"] = std::string(settings::name_of(k.status));
          o["duration"] = k.duration;
          o["group"] = k.group;
          if (k.participants) o["participants"] = *k.participants;
        }
        return {};
      },
      content);
  if (!result) return std::unexpected(result.error());
  return o;
}

}  // namespace

std::span<const std::string_view> content_tags() noexcept { return kTags; }

json::Write<std::string> serialize_content(const Content& content) {
  TRY_ASSIGN(value, write_kind(content));
  return compact(value);
}

json::Read<Content> deserialize_content(const Value& value) {
  if (value.is_object()) {
    auto it = value.find("kind");
    if (it == value.end())
      return std::unexpected(json::ReadError(json::ReadErrc::MissingField, "missing field `kind`"));
    TRY_ASSIGN(tag, tag_of(*it));
    if (tag == 12) return kind::Revoked{};
    TRY_ASSIGN(fields, Fields::open(value, kRecordNames[tag], keys_of(tag)));
    return read_kind(tag, fields);
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(json::ReadError(json::ReadErrc::MissingField, "missing field `kind`"));
    TRY_ASSIGN(tag, tag_of(value[0]));
    Value rest = Value::array();
    for (std::size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
    TRY_ASSIGN(fields, Fields::open(rest, kRecordNames[tag], keys_of(tag)));
    return read_kind(tag, fields);
  }
  return std::unexpected(json::invalid_type(value, "a content object", "content"));
}

json::Read<Content> parse_content_json(std::string_view text) {
  TRY_ASSIGN(value, json::parse_strict(text));
  return deserialize_content(value);
}

}  // namespace velmora::content
