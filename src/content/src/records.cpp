#include "velmora/content/records.h"

#include <array>

#include "zadazi/base/try.h"

namespace velmora::content {
namespace {

using json::Value;

constexpr std::array<std::string_view, 6> kMediaKeys = {"mime", "size", "width", "height", "album", "path"};
constexpr std::array<std::string_view, 1> kMotionKeys = {"path"};
constexpr std::array<std::string_view, 3> kPreviewKeys = {"url", "title", "description"};
constexpr std::array<std::string_view, 2> kMentionKeys = {"user", "id"};
constexpr std::array<std::string_view, 7> kQuotedKeys = {"chat",    "id",       "sender",  "sender_name",
                                                         "summary", "labelled", "mentions"};
constexpr std::array<std::string_view, 3> kReactionKeys = {"sender", "from_me", "emoji"};
constexpr std::array<std::string_view, 9> kPollKeys = {"selectable",     "counts",     "selected",
                                                       "voters",         "can_vote",   "history_complete",
                                                       "refresh_needed", "refreshing", "refresh_failed"};
constexpr std::array<std::string_view, 3> kOptionKeys = {"section", "title", "description"};
constexpr std::array<std::string_view, 3> kButtonKeys = {"label", "url", "action"};
constexpr std::array<std::string_view, 6> kCardKeys = {"body",        "buttons",  "image",
                                                       "needs_phone", "carousel", "thumbnail"};
constexpr std::array<std::string_view, 4> kActionNames = {"Unavailable", "Reply", "Copy", "Select"};

json::Read<std::uint64_t> u64_of(const Value& v, std::string_view key) { return json::unsigned_of(v, key, UINT64_MAX); }

json::Read<std::vector<std::uint64_t>> u64s_of(const Value& v, std::string_view key) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence", key));
  std::vector<std::uint64_t> out;
  for (const auto& e : v) {
    TRY_ASSIGN(n, u64_of(e, key));
    out.push_back(n);
  }
  return out;
}

// A list whose every element is read by `read`.
template <typename F>
auto list_of(const Value& v, std::string_view key, F read)
    -> json::Read<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence", key));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    TRY_ASSIGN(item, read(e));
    out.push_back(std::move(item));
  }
  return out;
}

Value nullable(const std::optional<std::string>& t) { return t ? Value(*t) : Value(nullptr); }

json::Write<Value> nullable_path(const std::optional<std::filesystem::path>& p) {
  if (!p) return Value(nullptr);
  return json::path_value(*p);
}

// One whole JSON text read by `read`, white space around it allowed.
template <typename F>
auto parse_whole(std::string_view text, F read) {
  using R = std::invoke_result_t<F, const Value&>;
  auto v = json::parse_strict(text);
  if (!v) return R(std::unexpected(std::move(v.error())));
  return read(*v);
}

json::Read<MentionRef> read_mention(const Value& v) {
  TRY_ASSIGN(f, json::Fields::open(v, "struct MentionRef", kMentionKeys));
  MentionRef m;
  TRY_ASSIGN(user, f.required(0));
  TRY_ASSIGN(user_text, json::string_of(*user, "user"));
  TRY_ASSIGN(id, f.required(1));
  TRY_ASSIGN(id_text, json::string_of(*id, "id"));
  m.user = std::move(user_text);
  m.id = std::move(id_text);
  return m;
}

json::Read<Reaction> read_reaction(const Value& v) {
  TRY_ASSIGN(f, json::Fields::open(v, "struct Reaction", kReactionKeys));
  TRY_ASSIGN(sender, f.required(0));
  TRY_ASSIGN(from_me, f.required(1));
  TRY_ASSIGN(emoji, f.required(2));
  TRY_ASSIGN(s, json::string_of(*sender, "sender"));
  TRY_ASSIGN(b, json::bool_of(*from_me, "from_me"));
  TRY_ASSIGN(e, json::string_of(*emoji, "emoji"));
  return Reaction{std::move(s), b, std::move(e)};
}

json::Read<InteractiveOption> read_option(const Value& v) {
  TRY_ASSIGN(f, json::Fields::open(v, "struct InteractiveOption", kOptionKeys));
  InteractiveOption o;
  std::string* members[] = {&o.section, &o.title, &o.description};
  for (std::size_t i = 0; i < 3; ++i) {
    TRY_ASSIGN(m, f.required(i));
    TRY_ASSIGN(text, json::string_of(*m, kOptionKeys[i]));
    *members[i] = std::move(text);
  }
  return o;
}

json::Read<ButtonAction> read_action(const Value& v) {
  TRY_ASSIGN(var, json::variant_of(v, "action", json::EnumForm::Parsed));
  if (var.name == "Unavailable" || var.name == "Reply") {
    if (!json::is_no_payload(var.payload, json::EnumForm::Parsed)) {
      return std::unexpected(json::invalid_type(*var.payload, "unit variant", "action"));
    }
    if (var.name == "Reply") return ButtonAction{ButtonAction::Reply{}};
    return ButtonAction{ButtonAction::Unavailable{}};
  }
  if (var.name == "Copy" || var.name == "Select") {
    if (var.payload == nullptr) {
      return std::unexpected(json::ReadError(json::ReadErrc::InvalidType,
                                             "invalid type: unit variant, expected newtype variant at `action`"));
    }
    if (var.name == "Copy") {
      TRY_ASSIGN(text, json::string_of(*var.payload, "Copy"));
      return ButtonAction{ButtonAction::Copy{std::move(text)}};
    }
    TRY_ASSIGN(options, list_of(*var.payload, "Select", read_option));
    return ButtonAction{ButtonAction::Select{std::move(options)}};
  }
  return std::unexpected(json::unknown_variant(var.name, kActionNames));
}

json::Read<InteractiveButton> read_button(const Value& v) {
  TRY_ASSIGN(f, json::Fields::open(v, "struct InteractiveButton", kButtonKeys));
  InteractiveButton b;
  TRY_ASSIGN(label, f.required(0));
  TRY_ASSIGN(label_text, json::string_of(*label, "label"));
  b.label = std::move(label_text);
  TRY_ASSIGN(url, f.object_optional(1));
  TRY_ASSIGN(url_text, json::optional_of(url, "url", json::string_of));
  b.url = std::move(url_text);
  if (const Value* action = f.get(2)) {
    TRY_ASSIGN(a, read_action(*action));
    b.action = std::move(a);
  }
  return b;
}

Value action_value(const ButtonAction& a) {
  return std::visit(
      [](const auto& x) -> Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, ButtonAction::Unavailable>) {
          return "Unavailable";
        } else if constexpr (std::is_same_v<X, ButtonAction::Reply>) {
          return "Reply";
        } else if constexpr (std::is_same_v<X, ButtonAction::Copy>) {
          Value o = Value::object();
          o["Copy"] = x.text;
          return o;
        } else {
          Value options = Value::array();
          for (const auto& opt : x.options) {
            Value e = Value::object();
            e["section"] = opt.section;
            e["title"] = opt.title;
            e["description"] = opt.description;
            options.push_back(std::move(e));
          }
          Value o = Value::object();
          o["Select"] = std::move(options);
          return o;
        }
      },
      a.value);
}

}  // namespace

json::Write<std::string> compact(const Value& v) {
  try {
    return v.dump();
  } catch (const nlohmann::json::type_error&) {
    // The one way a dump fails: a text that is not UTF-8.
    return std::unexpected(json::WriteErrc::TextNotUtf8);
  }
}

json::Read<Media> read_media(const Value& v) {
  TRY_ASSIGN(f, json::Fields::open(v, "struct Media", kMediaKeys));
  Media m;
  TRY_ASSIGN(mime, f.required(0));
  TRY_ASSIGN(mime_text, json::string_of(*mime, "mime"));
  m.mime = std::move(mime_text);
  TRY_ASSIGN(size, f.required(1));
  TRY_ASSIGN(size_n, u64_of(*size, "size"));
  m.size = size_n;
  TRY_ASSIGN(width, f.object_optional(2));
  TRY_ASSIGN(w, json::optional_of(width, "width", json::u32_of));
  TRY_ASSIGN(height, f.object_optional(3));
  TRY_ASSIGN(h, json::optional_of(height, "height", json::u32_of));
  m.width = w;
  m.height = h;
  TRY_ASSIGN(album, json::optional_of(f.get(4), "album", json::string_of));
  m.album = std::move(album);
  TRY_ASSIGN(path, json::optional_of(f.get(5), "path", json::path_of));
  m.path = std::move(path);
  return m;
}

json::Write<Value> media_value(const Media& m) {
  Value o = Value::object();
  o["mime"] = m.mime;
  o["size"] = m.size;
  o["width"] = m.width ? Value(*m.width) : Value(nullptr);
  o["height"] = m.height ? Value(*m.height) : Value(nullptr);
  if (m.album) o["album"] = *m.album;
  TRY_ASSIGN(path, nullable_path(m.path));
  o["path"] = std::move(path);
  return o;
}

json::Read<Motion> read_motion(const Value& v) {
  TRY_ASSIGN(f, json::Fields::open(v, "struct Motion", kMotionKeys));
  TRY_ASSIGN(path, json::optional_of(f.get(0), "path", json::path_of));
  return Motion{std::move(path)};
}

json::Read<LinkPreview> read_link_preview(const Value& v) {
  TRY_ASSIGN(f, json::Fields::open(v, "struct LinkPreview", kPreviewKeys));
  LinkPreview p;
  TRY_ASSIGN(url, f.required(0));
  TRY_ASSIGN(url_text, json::string_of(*url, "url"));
  p.url = std::move(url_text);
  TRY_ASSIGN(title, f.object_optional(1));
  TRY_ASSIGN(t, json::optional_of(title, "title", json::string_of));
  TRY_ASSIGN(description, f.object_optional(2));
  TRY_ASSIGN(d, json::optional_of(description, "description", json::string_of));
  p.title = std::move(t);
  p.description = std::move(d);
  return p;
}

json::Read<PollState> read_poll_state(const Value& v) {
  TRY_ASSIGN(f, json::Fields::open(v, "struct PollState", kPollKeys));
  PollState s;
  const std::span<const std::string_view> keys = kPollKeys;
  TRY(json::take(f, 0, keys, s.selectable, u64_of));
  TRY(json::take(f, 1, keys, s.counts, u64s_of));
  TRY(json::take(f, 2, keys, s.selected, u64s_of));
  TRY(json::take(f, 3, keys, s.voters, u64_of));
  TRY(json::take(f, 4, keys, s.can_vote, json::bool_of));
  TRY(json::take(f, 5, keys, s.history_complete, json::bool_of));
  TRY(json::take(f, 6, keys, s.refresh_needed, json::bool_of));
  TRY(json::take(f, 7, keys, s.refreshing, json::bool_of));
  TRY(json::take(f, 8, keys, s.refresh_failed, json::bool_of));
  return s;
}

Value poll_state_value(const PollState& s) {
  Value o = Value::object();
  o["selectable"] = s.selectable;
  o["counts"] = s.counts;
  o["selected"] = s.selected;
  o["voters"] = s.voters;
  o["can_vote"] = s.can_vote;
  o["history_complete"] = s.history_complete;
  o["refresh_needed"] = s.refresh_needed;
  o["refreshing"] = s.refreshing;
  o["refresh_failed"] = s.refresh_failed;
  return o;
}

json::Read<std::vector<InteractiveButton>> read_interactive_buttons(const Value& v) {
  return list_of(v, "buttons", read_button);
}

json::Read<InteractiveCard> read_interactive_card(const Value& v) {
  TRY_ASSIGN(f, json::Fields::open(v, "struct InteractiveCard", kCardKeys));
  InteractiveCard card;
  TRY_ASSIGN(body, f.required(0));
  TRY_ASSIGN(body_text, json::string_of(*body, "body"));
  card.body = std::move(body_text);
  TRY_ASSIGN(buttons, f.required(1));
  TRY_ASSIGN(button_list, read_interactive_buttons(*buttons));
  card.buttons = std::move(button_list);
  TRY_ASSIGN(image, f.object_optional(2));
  if (image != nullptr && !image->is_null()) {
    TRY_ASSIGN(media, read_media(*image));
    card.image = std::move(media);
  }
  TRY_ASSIGN(needs_phone, f.required(3));
  TRY_ASSIGN(flag, json::bool_of(*needs_phone, "needs_phone"));
  card.needs_phone = flag;
  if (const Value* carousel = f.get(4)) {
    TRY_ASSIGN(cards, list_of(*carousel, "carousel", read_interactive_card));
    card.carousel = std::move(cards);
  }
  TRY_ASSIGN(thumbnail, json::optional_of(f.get(5), "thumbnail", json::bytes_of));
  card.thumbnail = std::move(thumbnail);
  return card;
}

json::Write<Value> interactive_card_value(const InteractiveCard& card) {
  Value o = Value::object();
  o["body"] = card.body;
  Value buttons = Value::array();
  for (const auto& b : card.buttons) {
    Value e = Value::object();
    e["label"] = b.label;
    e["url"] = nullable(b.url);
    e["action"] = action_value(b.action);
    buttons.push_back(std::move(e));
  }
  o["buttons"] = std::move(buttons);
  if (card.image) {
    TRY_ASSIGN(image, media_value(*card.image));
    o["image"] = std::move(image);
  } else {
    o["image"] = nullptr;
  }
  o["needs_phone"] = card.needs_phone;
  if (!card.carousel.empty()) {
    Value cards = Value::array();
    for (const auto& c : card.carousel) {
      TRY_ASSIGN(inner, interactive_card_value(c));
      cards.push_back(std::move(inner));
    }
    o["carousel"] = std::move(cards);
  }
  if (card.thumbnail) o["thumbnail"] = *card.thumbnail;
  return o;
}

json::Read<std::vector<MentionRef>> read_mentions(const Value& v) { return list_of(v, "mentions", read_mention); }

Value mentions_value(const std::vector<MentionRef>& mentions) {
  Value a = Value::array();
  for (const auto& m : mentions) {
    Value e = Value::object();
    e["user"] = m.user;
    e["id"] = m.id;
    a.push_back(std::move(e));
  }
  return a;
}

json::Read<std::vector<MentionRef>> parse_mentions(std::string_view text) { return parse_whole(text, read_mentions); }

json::Write<std::string> serialize_mentions(const std::vector<MentionRef>& mentions) {
  return compact(mentions_value(mentions));
}

json::Read<std::vector<Reaction>> parse_reactions_json(std::string_view text) {
  return parse_whole(text, [](const Value& v) { return list_of(v, "reactions", read_reaction); });
}

json::Write<std::string> serialize_reaction(const std::vector<Reaction>& reactions) {
  Value a = Value::array();
  for (const auto& r : reactions) {
    Value e = Value::object();
    e["sender"] = r.sender;
    e["from_me"] = r.from_me;
    e["emoji"] = r.emoji;
    a.push_back(std::move(e));
  }
  return compact(a);
}

json::Read<Quoted> deserialize_quoted(std::string_view text) {
  return parse_whole(text, [](const Value& v) -> json::Read<Quoted> {
    TRY_ASSIGN(f, json::Fields::open(v, "struct Quoted", kQuotedKeys));
    Quoted q;
    TRY_ASSIGN(chat, json::optional_of(f.get(0), "chat", json::string_of));
    q.chat = std::move(chat);
    TRY_ASSIGN(id, f.required(1));
    TRY_ASSIGN(id_text, json::string_of(*id, "id"));
    q.id = std::move(id_text);
    TRY_ASSIGN(sender, f.required(2));
    TRY_ASSIGN(sender_text, json::string_of(*sender, "sender"));
    q.sender = std::move(sender_text);
    TRY_ASSIGN(name, f.object_optional(3));
    TRY_ASSIGN(name_text, json::optional_of(name, "sender_name", json::string_of));
    q.sender_name = std::move(name_text);
    TRY_ASSIGN(summary, f.required(4));
    TRY_ASSIGN(summary_text, json::string_of(*summary, "summary"));
    q.summary = std::move(summary_text);
    TRY(json::take(f, 5, kQuotedKeys, q.labelled, json::bool_of));
    if (const Value* mentions = f.get(6)) {
      TRY_ASSIGN(list, read_mentions(*mentions));
      q.mentions = std::move(list);
    }
    return q;
  });
}

std::optional<Quoted> parse_quoted_reference(std::string text) {
  auto quoted = deserialize_quoted(text);
  if (!quoted) return std::nullopt;
  return std::move(*quoted);
}

json::Write<std::string> serialize_quoted(const Quoted& q) {
  Value o = Value::object();
  if (q.chat) o["chat"] = *q.chat;
  o["id"] = q.id;
  o["sender"] = q.sender;
  o["sender_name"] = nullable(q.sender_name);
  o["summary"] = q.summary;
  if (q.labelled) o["labelled"] = true;
  o["mentions"] = mentions_value(q.mentions);
  return compact(o);
}

}  // namespace velmora::content
