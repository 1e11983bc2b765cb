#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "velmora/app/launch_target.h"
#include "velmora/app/state/app.h"
#include "velmora/util/util.h"

namespace velmora::app {
namespace {

constexpr std::string_view kPhoneServer = "@s.whatsapp.net";

// The digits of a phone-number user address; none for any other address.
std::optional<std::string> phone_digits(std::string_view address) {
  if (!address.ends_with(kPhoneServer)) return std::nullopt;
  std::string_view user = address.substr(0, address.size() - kPhoneServer.size());
  if (auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
  if (user.empty() || user.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(user);
}

bool only_of(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// A name made only of number characters says nothing a formatted number does not.
bool counts_as_no_name(std::string_view name, bool has_digits) {
  if (has_digits) {
    std::string copy(name);
    for (std::string_view dot : {"\u2219"}) {
      for (auto pos = copy.find(dot); pos != std::string::npos; pos = copy.find(dot)) copy.erase(pos, dot.size());
    }
    return only_of(copy, "0123456789 ()+-");
  }
  return only_of(name, "0123456789");
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string App::own_chat_title() const {
  const auto& name = account().me_name;
  if (name && !util::trim_white_space(*name).empty()) return fmt::format("{} (You)", *name);
  return tr("You");
}

std::string App::contact_display_name(std::string_view address, const std::optional<std::string>& push_name,
                                      const ChatRow* row) const {
  const auto& contacts = account().contacts;
  const auto it = contacts.find(address);
  if (it != contacts.end() && it->second.full_name && !it->second.full_name->empty()) return *it->second.full_name;
  if (it != contacts.end() && it->second.push_name && !it->second.push_name->empty())
    return "~" + *it->second.push_name;
  if (push_name && !push_name->empty()) return "~" + *push_name;
  const auto digits = phone_digits(address);
  if (!row) row = chat_row(address);
  if (row && !row->name.empty() && !counts_as_no_name(row->name, digits.has_value())) return row->name;
  return digits ? format_phone_number(*digits) : "Unknown";
}

std::string App::chat_title(const ChatRow& row) const {
  const bool group = row.kind.value == archive::ChatKind::Group;
  if (group && (util::trim_white_space(row.name).empty() || (row.name == "Group" && !row.group_subject_known))) {
    std::string title = group_title_from_members(row);
    return title.empty() ? "Group" : title;
  }
  if (account().me_pn && row.id == *account().me_pn) return own_chat_title();
  if (!group) return contact_display_name(row.id, std::nullopt, &row);
  return row.name;
}

std::string App::sender_label(std::string_view address, const std::optional<std::string>& push_name) const {
  if (account().me_pn && address == *account().me_pn) return "You";
  return contact_display_name(address, push_name, nullptr);
}

std::string App::mention_label(std::string_view address) const {
  if (address == "mention-all") return "all";
  if (account().me_pn && address == *account().me_pn) {
    const auto& name = account().me_name;
    return name && !name->empty() ? *name : "You";
  }
  return contact_display_name(address, std::nullopt, nullptr);
}

std::string App::group_title_from_members(const ChatRow& row) const {
  std::set<std::string_view> seen;
  std::vector<std::string> names, numbers;
  bool has_self = false;
  for (const auto& id : row.participants) {
    if (account().me_pn && id == *account().me_pn) {
      has_self = true;
      continue;
    }
    if (!seen.insert(id).second) continue;
    std::string label = sender_label(id, std::nullopt);
    if (label.starts_with("+") || label == "Unknown") {
      numbers.push_back(std::move(label));
      continue;
    }
    const auto first = label.find_first_not_of('~');
    std::string fallback = first == std::string::npos ? std::string() : label.substr(first);
    // The first name of a saved contact, else the label itself.
    std::string name = std::string(util::trim_white_space(fallback));
    if (auto c = account().contacts.find(id);
        c != account().contacts.end() && c->second.full_name && !c->second.full_name->empty() && c->second.first_name &&
        !util::trim_white_space(*c->second.first_name).empty() && !fallback.starts_with("+")) {
      name = std::string(util::trim_white_space(*c->second.first_name));
    }
    names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return lower_ascii(a) < lower_ascii(b); });
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < names.size();) {
    std::size_t j = i + 1;
    while (j < names.size() && lower_ascii(names[j]) == lower_ascii(names[i])) ++j;
    entries.push_back(j - i == 1 ? names[i] : fmt::format("{} x{}", names[i], j - i));
    i = j;
  }
  std::sort(numbers.begin(), numbers.end());
  for (auto& n : numbers) entries.push_back(std::move(n));
  if (has_self) entries.emplace_back("You");
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
  return out;
}

std::string App::render_mentions(std::string_view text) const {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto at = text.find('@', i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i));
    std::size_t end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string_view digits = text.substr(at + 1, end - at - 1);
    if (digits.size() > 4) {
      const std::string address = std::string(digits) + std::string(kPhoneServer);
      const bool known = (account().me_pn && *account().me_pn == address) || account().contacts.contains(address) ||
                         chat_row(address) != nullptr;
      if (known) {
        out += "@" + mention_label(address);
        i = end;
        continue;
      }
    }
    out.append(text.substr(at, end - at));
    i = end;
  }
  return out;
}

std::string App::account_prefixed(std::string text) const {
  if (!handling_background_account) return text;
  return fmt::format("{}: {}", account::account_display_name(account().account), text);
}

}  // namespace velmora::app
