#include "zadazi/iq/info_query.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>

#include "platform/log/log.h"
#include "zadazi/iq/iq_errors.h"

namespace zadazi::iq {

std::string_view info_query_type_name(InfoQueryType type) noexcept {
  return type == InfoQueryType::Get ? "get" : "set";
}

binary::Jid server_address() { return binary::Jid("", binary::JidServer::Pn); }

InfoQuery InfoQuery::create(std::string_view ns, const binary::Jid& to, binary::Node::Content content) {
  InfoQuery q{.namespace_ = ns, .query_type = InfoQueryType::Set, .to = to};
  q.content = std::move(content);
  return q;
}

InfoQuery InfoQuery::new_get(std::string_view ns, const binary::Jid& to, binary::Node::Content content) {
  InfoQuery q = create(ns, to, std::move(content));
  q.query_type = InfoQueryType::Get;
  return q;
}

InfoQuery InfoQuery::with_target(const binary::Jid& target_jid) && {
  target = target_jid;
  return std::move(*this);
}

binary::Node build_iq_node(const RequestIdGenerator& ids, InfoQuery query, std::optional<std::string> explicit_id) {
  binary::Node node("iq");
  node.attrs.reserve(query.target && !query.target->user.view().empty() ? 5 : 4);
  const std::string id = explicit_id ? std::move(*explicit_id) : ids.next_id();
  node.attrs.push_back({"id", binary::NodeValue::text(base::SmallString(id))});
  node.attrs.push_back({"xmlns", binary::NodeValue::text(base::SmallString(query.namespace_))});
  node.attrs.push_back({"type", binary::NodeValue::text(base::SmallString(info_query_type_name(query.query_type)))});
  node.attrs.push_back({"to", binary::NodeValue::jid(query.to)});
  if (query.target && !query.target->user.view().empty())
    node.attrs.push_back({"target", binary::NodeValue::jid(*query.target)});
  node.content = std::move(query.content);
  return node;
}

bool report_unread_iq_error_detail(const binary::Node& error, std::atomic<bool>& reported) {
  if (reported.load(std::memory_order_acquire) || !platform::log::level_admitted(platform::log::Level::Warn))
    return false;
  static constexpr std::array<std::string_view, 4> kRead{"code", "text", "type", "backoff"};
  std::string attributes;
  for (const auto& attr : error.attrs) {
    const std::string_view key = attr.key.view();
    bool read = false;
    for (auto k : kRead) read = read || key == k;
    if (read) continue;
    if (!attributes.empty()) attributes += ", ";
    attributes += fmt::format("\"{}\"", key);
  }
  std::string children;
  if (const auto* list = error.children()) {
    for (const auto& child : *list) {
      if (!children.empty()) children += ", ";
      children += fmt::format("\"{}\"", child.tag.view());
    }
  }
  std::string_view payload;
  if (const auto* bytes = std::get_if<binary::ByteContent>(&error.content); bytes && !bytes->empty()) payload = "bytes";
  if (const auto* text = std::get_if<base::SmallString>(&error.content); text && !text->view().empty())
    payload = "text";
  if (attributes.empty() && children.empty() && payload.empty()) return false;
  if (reported.exchange(true, std::memory_order_acq_rel)) return false;
  platform::log::warn("zadazi::request",
                      "IQ error carries detail this parser does not read: attributes={} children={} payload={}. Not "
                      "lost \u2014 read them off the stanza itself. Names only, no values, since a value can hold a "
                      "JID. Reported once per process.",
                      fmt::format("[{}]", attributes), fmt::format("[{}]", children),
                      payload.empty() ? std::string("None") : fmt::format("Some(\"{}\")", payload));
  return true;
}

bool report_unread_iq_error_detail(const binary::Node& error) {
  static std::atomic<bool> reported{false};
  return report_unread_iq_error_detail(error, reported);
}

base::DynError rejection_error_from_stanza(const binary::Node& response) {
  auto type = response.attr_string_owned("type");
  if (type && type->view() == "error") {
    auto checked = parse_iq_response(response);
    if (!checked) return base::DynError(std::move(checked).error());
  }
  return base::make_error("contextual contract returned a rejection outside an error stanza");
}

namespace {

// The leading white space of parse_leading_int: Unicode White_Space without U+0085, plus U+FEFF.
bool is_leading_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0xfeff;
}

// The code point at the front and its length, for well-formed sequences up to three bytes; 0 length
// otherwise (nothing that long is white space).
std::pair<char32_t, std::size_t> front_code_point(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0, 0};
  if (b(0) < 0x80) return {b(0), 1};
  if ((b(0) & 0xe0) == 0xc0 && s.size() >= 2 && (b(1) & 0xc0) == 0x80)
    return {((b(0) & 0x1fu) << 6) | (b(1) & 0x3fu), 2};
  if ((b(0) & 0xf0) == 0xe0 && s.size() >= 3 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80)
    return {((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu), 3};
  return {0, 0};
}

}  // namespace

std::optional<std::int64_t> parse_leading_int(std::string_view text) noexcept {
  for (;;) {
    auto [c, n] = front_code_point(text);
    if (n == 0 || !is_leading_space(c)) break;
    text.remove_prefix(n);
  }
  const bool negative = !text.empty() && text.front() == '-';
  std::size_t i = (!text.empty() && (text.front() == '+' || text.front() == '-')) ? 1 : 0;
  const std::size_t digits_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits_start) return std::nullopt;
  // Accumulated towards the negative side, whose range is one wider.
  std::int64_t value = 0;
  for (std::size_t k = digits_start; k < i; ++k) {
    const int d = text[k] - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

std::size_t count_children_by_tag(std::span<const binary::Node> children, std::string_view tag) noexcept {
  std::size_t n = 0;
  for (const auto& c : children)
    if (c.tag.view() == tag) ++n;
  return n;
}

namespace {

class SystemClock final : public TimeProvider {
 public:
  std::int64_t now_unix_millis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

std::atomic<const TimeProvider*>& installed_provider() {
  static std::atomic<const TimeProvider*> provider{nullptr};
  return provider;
}

const TimeProvider& provider() {
  static const SystemClock system;
  const TimeProvider* p = installed_provider().load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  const TimeProvider* expected = nullptr;
  installed_provider().compare_exchange_strong(expected, &system, std::memory_order_acq_rel);
  return *installed_provider().load(std::memory_order_acquire);
}

}  // namespace

bool install_time_provider(const TimeProvider* p) noexcept {
  const TimeProvider* expected = nullptr;
  return p != nullptr && installed_provider().compare_exchange_strong(expected, p, std::memory_order_acq_rel);
}

std::optional<std::chrono::sys_time<std::chrono::milliseconds>> utc_from_unix_millis(std::int64_t millis) noexcept {
  using namespace std::chrono;
  // Floor division into days; the calendar's years run from -32767 to 32767.
  constexpr std::int64_t kMsPerDay = 86'400'000;
  std::int64_t day = millis / kMsPerDay;
  if (millis % kMsPerDay < 0) --day;
  const sys_days first{year(-32767) / January / 1};
  const sys_days last{year(32767) / December / 31};
  if (day < first.time_since_epoch().count() || day > last.time_since_epoch().count()) return std::nullopt;
  return sys_time<milliseconds>(milliseconds(millis));
}

std::chrono::sys_time<std::chrono::milliseconds> zadazi_time_now_utc() {
  auto t = utc_from_unix_millis(provider().now_unix_millis());
  // One stray reading is taken again; a second one means the provider itself is broken.
  if (!t) t = utc_from_unix_millis(provider().now_unix_millis());
  if (!t) platform::log::panic("time provider returned out-of-range millisecond timestamp");
  return *t;
}

}  // namespace zadazi::iq
