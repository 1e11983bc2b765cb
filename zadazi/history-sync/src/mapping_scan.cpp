#include "zadazi/history_sync/mapping_scan.h"

#include <algorithm>
#include <unordered_map>

#include "internal/raw_walk.h"
#include "zadazi/binary/jid.h"

namespace zadazi::history_sync {

namespace {

using binary::JidServer;
using history_sync_internal::as_text;
using history_sync_internal::RawWalk;
using history_sync_internal::valid_utf8;

// Skips one value of a field the scan does not use; false (after a warning for groups and the unknown
// types) when it cannot.
bool skip_value(RawWalk& w, std::uint32_t wire) {
  if (wire == 3 || wire == 4 || wire == 6 || wire == 7) {
    platform::log::warn(history_sync_internal::kTarget, "Unknown wire type {} in history sync, cannot skip", wire);
    return false;
  }
  return !w.skip(wire).has_value();
}

std::string_view user_before_colon(std::string_view user) { return user.substr(0, user.find(':')); }

// Walks a record: `on_text(number, text)` for fields 1 and 2 of wire type 2 (read as strict UTF-8 text),
// returning false to stop with none; everything else skipped. False when the record is malformed.
template <class F>
bool walk_text_fields(std::span<const std::uint8_t> record, F on_text) {
  RawWalk w(record);
  while (!w.done()) {
    const auto key = w.any_key();
    if (!key) return false;
    if ((key->number == 1 || key->number == 2) && key->wire == 2) {
      std::size_t pos = w.pos();
      const auto text = read_text_field(record, pos);
      if (!text || !on_text(key->number, *text)) return false;
      w = RawWalk(record, pos);
      continue;
    }
    if (!skip_value(w, key->wire)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> read_text_field(std::span<const std::uint8_t> payload, std::size_t& pos) {
  const auto r = read_text_field_lenient(payload, pos);
  if (r.kind == LenientText::Kind::Text) return r.text;
  return std::nullopt;
}

LenientText read_text_field_lenient(std::span<const std::uint8_t> payload, std::size_t& pos) {
  if (pos > payload.size()) return {LenientText::Kind::Malformed, {}};
  RawWalk w(payload, pos);
  const auto body = w.bytes();
  if (!body) return {LenientText::Kind::Malformed, {}};
  pos = w.pos();
  if (!valid_utf8(*body)) return {LenientText::Kind::InvalidText, {}};
  return {LenientText::Kind::Text, as_text(*body)};
}

std::optional<HistoryLidPnMapping> scan_lid_pn_record(std::span<const std::uint8_t> record) {
  if (record.empty()) return std::nullopt;
  std::optional<std::string_view> pn, lid;
  const bool ok = walk_text_fields(record, [&](std::uint32_t number, std::string_view text) {
    (number == 1 ? pn : lid) = text;
    return true;
  });
  if (!ok || !pn || !lid) return std::nullopt;
  return build_lid_pn_mapping(*pn, *lid, false);
}

std::optional<HistoryLidPnMapping> build_lid_pn_mapping(std::string_view pn_text, std::string_view lid_text,
                                                        bool from_conversation) {
  const auto pn = binary::parse_jid(pn_text);
  const auto lid = binary::parse_jid(lid_text);
  if (!pn || !lid) return std::nullopt;
  if (pn->server != JidServer::Pn && pn->server != JidServer::Hosted) return std::nullopt;
  if (lid->server != JidServer::Lid && lid->server != JidServer::HostedLid) return std::nullopt;
  const std::string_view pn_user = user_before_colon(pn->user.view());
  const std::string_view lid_user = user_before_colon(lid->user.view());
  if (pn_user.empty() || lid_user.empty()) return std::nullopt;
  return HistoryLidPnMapping{base::SmallString(pn_user), base::SmallString(lid_user), from_conversation};
}

std::optional<std::string> find_own_push_name(std::span<const std::uint8_t> record, std::string_view own_user) {
  if (record.empty()) return std::nullopt;
  std::optional<std::string> name;
  bool matched = false;
  const bool ok = walk_text_fields(record, [&](std::uint32_t number, std::string_view text) {
    if (number == 2) {
      name = std::string(text);
      return true;
    }
    if (text.find('@') == std::string_view::npos) {
      matched = text == own_user;
    } else {
      const auto jid = binary::parse_jid(text);
      matched = jid && !jid->user.view().empty() &&
                (jid->server == JidServer::Pn || jid->server == JidServer::Hosted) && jid->user.view() == own_user;
    }
    return matched;
  });
  if (!ok || !matched || !name || *name == "-") return std::nullopt;
  return name;
}

void dedup_lid_pn_mappings(std::vector<HistoryLidPnMapping>& mappings) {
  std::unordered_map<std::string_view, std::size_t> by_lid, by_pn;
  std::vector<bool> dropped(mappings.size(), false);
  auto forget = [&](std::size_t i) {
    by_lid.erase(mappings[i].lid_user.view());
    by_pn.erase(mappings[i].pn_user.view());
    dropped[i] = true;
  };
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const auto& m = mappings[i];
    std::vector<std::size_t> conflicts;
    if (auto it = by_lid.find(m.lid_user.view()); it != by_lid.end()) conflicts.push_back(it->second);
    if (auto it = by_pn.find(m.pn_user.view()); it != by_pn.end() && (conflicts.empty() || conflicts[0] != it->second))
      conflicts.push_back(it->second);
    if (!conflicts.empty()) {
      const bool record_conflict = std::any_of(conflicts.begin(), conflicts.end(),
                                               [&](std::size_t c) { return !mappings[c].from_conversation; });
      if (m.from_conversation || record_conflict) {
        dropped[i] = true;
        continue;
      }
      for (const std::size_t c : conflicts) forget(c);
    }
    by_lid[m.lid_user.view()] = i;
    by_pn[m.pn_user.view()] = i;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < mappings.size(); ++i)
    if (!dropped[i]) {
      if (out != i) mappings[out] = std::move(mappings[i]);
      ++out;
    }
  mappings.resize(out);
}

}  // namespace zadazi::history_sync
