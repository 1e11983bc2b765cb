// The records stored beside or inside a message's content, as JSON in the archive: the attachment, the
// motion-photo marker, the link preview, the quote of a reply, reactions, mentions, the poll tally and the
// interactive card with its buttons. Writers are compact with members in declaration order; readers take
// the object or the array form under the common record rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmora/json/record.h"

namespace velmora::content {

struct Media {
  std::string mime;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> album;
  std::optional<std::filesystem::path> path;
  friend bool operator==(const Media&, const Media&) = default;
};

struct Motion {
  std::optional<std::filesystem::path> path;
  friend bool operator==(const Motion&, const Motion&) = default;
};

struct LinkPreview {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  friend bool operator==(const LinkPreview&, const LinkPreview&) = default;
};

struct MentionRef {
  std::string user;
  std::string id;
  friend bool operator==(const MentionRef&, const MentionRef&) = default;
};

struct Quoted {
  std::optional<std::string> chat;
  std::string id;
  std::string sender;
  std::optional<std::string> sender_name;
  std::string summary;
  bool labelled = false;
  std::vector<MentionRef> mentions;
  friend bool operator==(const Quoted&, const Quoted&) = default;
};

struct Reaction {
  std::string sender;
  bool from_me = false;
  std::string emoji;
  friend bool operator==(const Reaction&, const Reaction&) = default;
};

struct PollState {
  std::uint64_t selectable = 0;
  std::vector<std::uint64_t> counts = {};
  std::vector<std::uint64_t> selected = {};
  std::uint64_t voters = 0;
  bool can_vote = false;
  bool history_complete = false;
  bool refresh_needed = false;
  bool refreshing = false;
  bool refresh_failed = false;
  friend bool operator==(const PollState&, const PollState&) = default;
};

struct InteractiveOption {
  std::string section;
  std::string title;
  std::string description;
  friend bool operator==(const InteractiveOption&, const InteractiveOption&) = default;
};

struct ButtonAction {
  struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  struct Reply {
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  struct Copy {
    std::string text;
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  struct Select {
    std::vector<InteractiveOption> options;
    friend bool operator==(const Select&, const Select&) = default;
  };
  std::variant<Unavailable, Reply, Copy, Select> value;
  friend bool operator==(const ButtonAction&, const ButtonAction&) = default;
};

struct InteractiveButton {
  std::string label;
  std::optional<std::string> url;
  ButtonAction action;
  friend bool operator==(const InteractiveButton&, const InteractiveButton&) = default;
};

struct InteractiveCard {
  std::string body;
  std::vector<InteractiveButton> buttons;
  std::optional<Media> image;
  bool needs_phone = false;
  std::vector<InteractiveCard> carousel;
  std::optional<std::vector<std::uint8_t>> thumbnail;
  friend bool operator==(const InteractiveCard&, const InteractiveCard&) = default;
};

// Readers from a parsed value (inside the content) and writers to a value.
[[nodiscard]] json::Read<Media> read_media(const json::Value& v);
[[nodiscard]] json::Write<json::Value> media_value(const Media& m);
[[nodiscard]] json::Read<Motion> read_motion(const json::Value& v);
[[nodiscard]] json::Read<LinkPreview> read_link_preview(const json::Value& v);
[[nodiscard]] json::Read<PollState> read_poll_state(const json::Value& v);
[[nodiscard]] json::Value poll_state_value(const PollState& s);
[[nodiscard]] json::Read<InteractiveCard> read_interactive_card(const json::Value& v);
[[nodiscard]] json::Write<json::Value> interactive_card_value(const InteractiveCard& card);
[[nodiscard]] json::Read<std::vector<InteractiveButton>> read_interactive_buttons(const json::Value& v);
[[nodiscard]] json::Read<std::vector<MentionRef>> read_mentions(const json::Value& v);
[[nodiscard]] json::Value mentions_value(const std::vector<MentionRef>& mentions);

// The archive's columns, as whole JSON texts.
[[nodiscard]] json::Read<std::vector<MentionRef>> parse_mentions(std::string_view text);
[[nodiscard]] json::Write<std::string> serialize_mentions(const std::vector<MentionRef>& mentions);
[[nodiscard]] json::Read<std::vector<Reaction>> parse_reactions_json(std::string_view text);
[[nodiscard]] json::Write<std::string> serialize_reaction(const std::vector<Reaction>& reactions);
[[nodiscard]] json::Read<Quoted> deserialize_quoted(std::string_view text);
[[nodiscard]] json::Write<std::string> serialize_quoted(const Quoted& quoted);
// An archive row's quoted reference; a column that does not read as one is treated as no quote.
[[nodiscard]] std::optional<Quoted> parse_quoted_reference(std::string text);

// The compact text of a value built from UTF-8 texts; a text that is not UTF-8 is refused.
[[nodiscard]] json::Write<std::string> compact(const json::Value& v);

}  // namespace velmora::content
