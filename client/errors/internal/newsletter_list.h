// The subscribed-channel list of a channel query's reply: entries without an id are passed over (counted
// and logged once), every other entry is parsed in order, and the first entry that fails to parse makes the
// whole list fail with its error, so that no caller ever sees a list with a channel silently missing.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "orvalis/errors/feature_errors.h"
#include "platform/log/log.h"

namespace orvalis::client {

inline constexpr std::string_view kNewsletterLogTarget = "orvalis::features::newsletter";

// An entry that names a channel: an object whose "id" is present and not null.
[[nodiscard]] inline bool names_a_channel(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  const auto id = entry.find("id");
  return id != entry.end() && !id->is_null();
}

// One step at a time over the entries: the next parsed channel, or nothing at the end or after a failure,
// which is then held in `failure`.
template <class Record>
class SubscribedNewsletterWalk {
 public:
  using Parse = std::function<std::expected<Record, NewsletterError>(const nlohmann::json&)>;

  SubscribedNewsletterWalk(const nlohmann::json& entries, Parse parse, std::optional<NewsletterError>& failure)
      : entries_(entries), parse_(std::move(parse)), failure_(failure) {}

  [[nodiscard]] std::optional<Record> next_subscribed_newsletter() {
    while (!failure_ && at_ < entries_.size()) {
      const nlohmann::json& entry = entries_[at_++];
      if (!names_a_channel(entry)) continue;
      auto record = parse_(entry);
      if (record) return std::move(*record);
      failure_.emplace(std::move(record.error()));
    }
    return std::nullopt;
  }

 private:
  const nlohmann::json& entries_;
  Parse parse_;
  std::optional<NewsletterError>& failure_;
  std::size_t at_ = 0;
};

// The reply's data in, the channels in reply order out, or the first failure.
template <class Record>
[[nodiscard]] std::expected<std::vector<Record>, NewsletterError> parse_subscribed_newsletters(
    const nlohmann::json* data, typename SubscribedNewsletterWalk<Record>::Parse parse) {
  if (data == nullptr || data->is_null()) return std::unexpected(NewsletterError::invalid_request("missing data"));
  const auto list = data->is_object() ? data->find("xwa2_newsletter_subscribed") : data->end();
  if (list == data->end() || !list->is_array()) {
    return std::unexpected(NewsletterError::invalid_request("missing xwa2_newsletter_subscribed array"));
  }
  if (platform::log::level_admitted(platform::log::Level::Warn)) {
    std::size_t without_id = 0;
    for (const auto& entry : *list) without_id += names_a_channel(entry) ? 0 : 1;
    if (without_id > 0)
      platform::log::warn(kNewsletterLogTarget, "Skipping {} subscribed newsletter entries without an id", without_id);
  }
  std::optional<NewsletterError> failure;
  SubscribedNewsletterWalk<Record> walk(*list, std::move(parse), failure);
  std::vector<Record> out;
  while (auto record = walk.next_subscribed_newsletter()) out.push_back(std::move(*record));
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

}  // namespace orvalis::client
