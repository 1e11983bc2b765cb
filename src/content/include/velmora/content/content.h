// What a message shows: one of seventeen kinds, stored as compact JSON in the archive's `content` column
// with its tag in "kind". The key names, tags and nesting are a storage contract (the archive reads single
// keys with SQL JSON paths). Writing refuses what could not be read back: a coordinate that is not a
// finite number, a text or path that is not UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/content/records.h"
#include "velmora/settings/enums.h"

namespace velmora::content {

namespace kind {
struct Text {
  std::string text;
  std::optional<LinkPreview> preview;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Interactive {
  std::string text;
  std::optional<InteractiveCard> card;
  friend bool operator==(const Interactive&, const Interactive&) = default;
};
struct Image {
  std::optional<std::string> caption;
  Media media;
  std::optional<Motion> motion;
  friend bool operator==(const Image&, const Image&) = default;
};
struct Video {
  std::optional<std::string> caption;
  Media media;
  std::optional<std::uint32_t> seconds;
  bool gif = false;
  bool note = false;
  friend bool operator==(const Video&, const Video&) = default;
};
struct Audio {
  Media media;
  std::optional<std::uint32_t> seconds;
  bool voice_note = false;
  std::vector<std::uint8_t> waveform;
  friend bool operator==(const Audio&, const Audio&) = default;
};
struct Document {
  Media media;
  std::string file_name;
  std::optional<std::string> caption;
  std::optional<std::uint32_t> pages;
  friend bool operator==(const Document&, const Document&) = default;
};
struct Sticker {
  Media media;
  bool animated = false;
  friend bool operator==(const Sticker&, const Sticker&) = default;
};
struct StickerPack {
  std::string name;
  std::string publisher;
  std::uint32_t count = 0;
  std::optional<std::string> caption;
  friend bool operator==(const StickerPack&, const StickerPack&) = default;
};
struct Location {
  double latitude = 0;
  double longitude = 0;
  std::optional<std::string> name;
  std::optional<std::string> address;
  friend bool operator==(const Location&, const Location&) = default;
};
struct LiveLocation {
  double latitude = 0;
  double longitude = 0;
  std::optional<std::uint32_t> accuracy_m = {};
  std::optional<float> speed_mps = {};
  std::optional<std::uint32_t> heading_deg = {};
  std::int64_t sequence = 0;
  bool ended = false;
  std::int64_t updated = 0;
  bool newer_on_phone = false;
  friend bool operator==(const LiveLocation&, const LiveLocation&) = default;
};
struct Contact {
  std::string display_name;
  std::string vcard;
  friend bool operator==(const Contact&, const Contact&) = default;
};
struct Poll {
  std::string question;
  std::vector<std::string> options;
  PollState state;
  friend bool operator==(const Poll&, const Poll&) = default;
};
struct Revoked {
  friend bool operator==(const Revoked&, const Revoked&) = default;
};
struct DisappearingTimer {
  std::uint32_t seconds = 0;
  friend bool operator==(const DisappearingTimer&, const DisappearingTimer&) = default;
};
struct Unsupported {
  std::string what;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct PhoneOnly {
  bool view_once = false;
  bool live_location = false;
  std::optional<settings::MediaKind> once;
  friend bool operator==(const PhoneOnly&, const PhoneOnly&) = default;
};
struct Call {
  bool video = false;
  settings::CallStatus status = settings::CallStatus::Answered;
  std::uint64_t duration = 0;
  bool group = false;
  std::optional<std::uint32_t> participants;
  friend bool operator==(const Call&, const Call&) = default;
};
}  // namespace kind

using Content =
    std::variant<kind::Text, kind::Interactive, kind::Image, kind::Video, kind::Audio, kind::Document, kind::Sticker,
                 kind::StickerPack, kind::Location, kind::LiveLocation, kind::Contact, kind::Poll, kind::Revoked,
                 kind::DisappearingTimer, kind::Unsupported, kind::PhoneOnly, kind::Call>;

// The seventeen tags, in declaration order.
[[nodiscard]] std::span<const std::string_view> content_tags() noexcept;

[[nodiscard]] json::Write<std::string> serialize_content(const Content& content);
// The whole stored text; only white space may follow the value.
[[nodiscard]] json::Read<Content> parse_content_json(std::string_view text);
[[nodiscard]] json::Read<Content> deserialize_content(const json::Value& value);

}  // namespace velmora::content
