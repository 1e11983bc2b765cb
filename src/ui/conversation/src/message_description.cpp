#include "velmora/ui/conversation/message_description.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

namespace velmora::ui::conversation::a11y {
namespace {

namespace kind = content::kind;

bool is_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void push(std::vector<std::string>& parts, std::string part) {
  if (!part.empty()) parts.push_back(std::move(part));
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// A leading push-name marker "~" and one space after it.
std::string_view without_marker(std::string_view name) {
  if (!name.starts_with('~')) return name;
  name.remove_prefix(1);
  if (name.starts_with(' ')) name.remove_prefix(1);
  return name;
}

std::string count_text(const Texts& t, std::uint64_t n, std::string_view one, std::string_view other) {
  const auto text = std::to_string(n);
  const std::pair<std::string_view, std::string_view> pairs[] = {{"count", text}};
  return fill_placeholders(t.plural(n, one, other), pairs);
}

std::string with_duration(std::vector<std::string> parts, std::optional<std::uint32_t> seconds) {
  if (seconds) parts.push_back(duration_text(*seconds));
  return join(parts);
}

}  // namespace

std::string duration_text(std::uint64_t seconds) { return fmt::format("{}:{:02}", seconds / 60, seconds % 60); }

std::string speech_text(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    // Quote bars stand in front of a word; a bullet alone is not spoken.
    std::string_view w = word;
    while (w.starts_with("\u258E")) w.remove_prefix(3);
    if (!w.empty() && w != "\u2022") {
      if (!out.empty()) out += ' ';
      out += w;
    }
    word.clear();
  };
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, len, c);
    if (c >= 0 && is_space(static_cast<std::uint32_t>(c))) {
      flush();
    } else {
      word.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  flush();
  return out;
}

std::string fill_placeholders(std::string_view templ,
                              std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  std::size_t at = 0;
  while (at < templ.size()) {
    const auto open = templ.find('{', at);
    if (open == std::string_view::npos) break;
    out.append(templ.substr(at, open - at));
    const auto close = templ.find('}', open + 1);
    const std::pair<std::string_view, std::string_view>* hit = nullptr;
    if (close != std::string_view::npos) {
      const std::string_view name = templ.substr(open + 1, close - open - 1);
      for (const auto& p : pairs)
        if (p.first == name) {
          hit = &p;
          break;
        }
    }
    if (hit != nullptr) {
      out.append(hit->second);
      at = close + 1;
    } else {
      out += '{';
      at = open + 1;
    }
  }
  if (at < templ.size()) out.append(templ.substr(at));
  return out;
}

std::optional<std::string> status_word(const Texts& t, std::uint8_t status) {
  switch (status) {
    case 1:
      return t("sending");
    case 2:
      return t("sent");
    case 3:
      return t("delivered");
    case 4:
      return t("read");
    case 5:
      return t("played");
    case 6:
      return t("not sent");
    default:
      return std::nullopt;
  }
}

std::string message_description(const Texts& t, const MessageDescriptionParts& p) {
  std::vector<std::string> parts;
  if (p.day_label) push(parts, *p.day_label);
  for (const auto& n : p.notices) push(parts, n);
  if (p.unread) push(parts, t("Unread"));
  push(parts, speech_text(without_marker(p.sender)));
  push(parts, speech_text(p.body));
  push(parts, p.time);
  if (p.status) push(parts, *p.status);
  if (p.quote) {
    const auto name = speech_text(without_marker(p.quote->first));
    const auto text = speech_text(p.quote->second);
    const std::pair<std::string_view, std::string_view> pairs[] = {{"name", name}, {"text", text}};
    push(parts, fill_placeholders(t("replying to {name}: {text}"), pairs));
  }
  if (p.forwarded) push(parts, t("forwarded"));
  if (p.edited) push(parts, t("edited"));
  if (p.starred) push(parts, t("starred"));
  if (p.pinned) push(parts, t("pinned"));
  if (!p.reactions.empty()) {
    std::string list;
    for (const auto& r : p.reactions) {
      if (!list.empty()) list += ", ";
      list += r.emoji + " " + std::to_string(r.count);
    }
    const std::pair<std::string_view, std::string_view> pairs[] = {{"reactions", list}};
    push(parts, fill_placeholders(t("reactions: {reactions}"), pairs));
  }
  if (p.download) push(parts, speech_text(*p.download));
  return join(parts);
}

std::vector<ReactionTally> group_reactions(std::span<const content::Reaction> reactions) {
  std::vector<ReactionTally> out;
  for (const auto& r : reactions) {
    bool found = false;
    for (auto& tally : out)
      if (tally.emoji == r.emoji) {
        ++tally.count;
        found = true;
        break;
      }
    if (!found) out.push_back({r.emoji, 1});
  }
  return out;
}

std::optional<std::string> download_state_text(const Texts& t, const content::Content& content,
                                               const MediaDownload& download, bool fetched_automatically) {
  // Interactive cards have media but no download state of their own here.
  const content::Media* media = std::holds_alternative<kind::Interactive>(content) ? nullptr : message_media(content);
  if (media == nullptr || media->path) return std::nullopt;
  switch (download.state) {
    case MediaDownload::State::None:
      if (fetched_automatically) return std::nullopt;
      return t("not downloaded");
    case MediaDownload::State::Downloading:
      return t("downloading");
    case MediaDownload::State::Failed: {
      const auto first = download.error.find_first_not_of(" \t\r\n\v\f");
      if (first == std::string::npos) return t("download failed");
      const auto last = download.error.find_last_not_of(" \t\r\n\v\f");
      return download.error.substr(first, last - first + 1);
    }
  }
  return std::nullopt;
}

std::string call_log_title(const Texts& t, const content::kind::Call& call) {
  const bool missed = call.status == settings::CallStatus::Missed;
  if (call.group) {
    if (missed) return t(call.video ? "Missed group video call" : "Missed group voice call");
    return t(call.video ? "Group video call" : "Group voice call");
  }
  if (missed) return t(call.video ? "Missed video call" : "Missed voice call");
  return t(call.video ? "Video call" : "Voice call");
}

std::optional<std::string> call_log_outcome_text(const Texts& t, const content::kind::Call& call) {
  using S = settings::CallStatus;
  switch (call.status) {
    case S::AnsweredElsewhere:
      return t("Answered on another device");
    case S::DeclinedElsewhere:
      return t("Declined on another device");
    case S::Declined:
      return t("Declined");
    case S::NoAnswer:
      return t("No answer");
    case S::Busy:
      return t("Busy");
    case S::Failed:
      return t("Could not connect");
    case S::ConnectionLost:
      return t("Connection lost");
    case S::Answered:
    case S::Missed:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string disappearing_timer_summary(const Texts& t, std::uint32_t seconds) {
  std::string length;
  if (seconds == 0) {
    length = t("Off");
  } else if (seconds % 86400 == 0) {
    length = count_text(t, seconds / 86400, "{count} day", "{count} days");
  } else if (seconds % 3600 == 0) {
    length = count_text(t, seconds / 3600, "{count} hour", "{count} hours");
  } else if (seconds % 60 == 0) {
    length = count_text(t, seconds / 60, "{count} minute", "{count} minutes");
  } else {
    length = count_text(t, seconds, "{count} second", "{count} seconds");
  }
  return t("Disappearing messages") + ", " + length;
}

std::string call_description(const Texts& t, const content::kind::Call& call) {
  std::vector<std::string> parts{call_log_title(t, call)};
  if (auto outcome = call_log_outcome_text(t, call)) push(parts, std::move(*outcome));
  return join(parts);
}

std::string album_description(const Texts& t, std::uint64_t photos, std::uint64_t videos,
                              std::span<const std::string> captions) {
  std::vector<std::string> parts;
  if (photos > 0) push(parts, count_text(t, photos, "{count} photo", "{count} photos"));
  if (videos > 0) push(parts, count_text(t, videos, "{count} video", "{count} videos"));
  for (const auto& c : captions) push(parts, c);
  return join(parts);
}

std::string content_description(const Texts& t, const content::Content& content, std::string_view text) {
  return std::visit(
      [&](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        const std::string body(text);
        if constexpr (std::is_same_v<T, kind::Text> || std::is_same_v<T, kind::Interactive>) {
          return body;
        } else if constexpr (std::is_same_v<T, kind::Image>) {
          return join({t("Photo"), body});
        } else if constexpr (std::is_same_v<T, kind::Video>) {
          const auto word = c.gif ? t("GIF") : c.note ? t("Video message") : t("Video");
          std::vector<std::string> parts{word};
          if (c.seconds) parts.push_back(duration_text(*c.seconds));
          parts.push_back(body);
          return join(parts);
        } else if constexpr (std::is_same_v<T, kind::Audio>) {
          return with_duration({c.voice_note ? t("Voice message") : t("Audio")}, c.seconds);
        } else if constexpr (std::is_same_v<T, kind::Document>) {
          return join({t("Document"), c.file_name, body});
        } else if constexpr (std::is_same_v<T, kind::Sticker>) {
          return t("Sticker");
        } else if constexpr (std::is_same_v<T, kind::StickerPack>) {
          return join({t("Sticker pack"), c.name, body});
        } else if constexpr (std::is_same_v<T, kind::Location>) {
          return join({t("Location"), c.name.value_or(""), c.address.value_or("")});
        } else if constexpr (std::is_same_v<T, kind::LiveLocation>) {
          return c.ended ? t("Live location ended") : t("Live location");
        } else if constexpr (std::is_same_v<T, kind::Contact>) {
          return join({t("Contact"), c.display_name});
        } else if constexpr (std::is_same_v<T, kind::Poll>) {
          const auto n = std::to_string(c.options.size());
          const std::pair<std::string_view, std::string_view> pairs[] = {{"question", c.question}, {"count", n}};
          return fill_placeholders(
              t.plural(c.options.size(), "Poll: {question}, {count} option", "Poll: {question}, {count} options"),
              pairs);
        } else if constexpr (std::is_same_v<T, kind::Revoked>) {
          return t("This message was deleted");
        } else if constexpr (std::is_same_v<T, kind::DisappearingTimer>) {
          auto summary = disappearing_timer_summary(t, c.seconds);
          return summary.empty() ? t("Disappearing messages") : summary;
        } else if constexpr (std::is_same_v<T, kind::Unsupported>) {
          const std::pair<std::string_view, std::string_view> pairs[] = {{"what", c.what}};
          return fill_placeholders(t("Unsupported message ({what})"), pairs);
        } else if constexpr (std::is_same_v<T, kind::PhoneOnly>) {
          if (c.live_location) return t("Live location");
          if (c.once) {
            switch (*c.once) {
              case settings::MediaKind::Photo:
                return t("View once photo");
              case settings::MediaKind::Video:
                return t("View once video");
              case settings::MediaKind::Voice:
                return t("View once voice message");
              case settings::MediaKind::Audio:
                return t("View once audio");
            }
          }
          return c.view_once ? t("View once message") : t("Message on your phone");
        } else {
          static_assert(std::is_same_v<T, kind::Call>);
          return call_description(t, c);
        }
      },
      content);
}

std::string message_list_label(const Texts& t, std::string_view chat_name, bool group) {
  const auto name = speech_text(without_marker(chat_name));
  const std::pair<std::string_view, std::string_view> pairs[] = {{"name", name}};
  return fill_placeholders(t(group ? "Messages in {name}" : "Messages with {name}"), pairs);
}

}  // namespace velmora::ui::conversation::a11y
