#include "orvalis/appstate/processor.h"

#include <platform/log/log.h>
#include <zadazi/binary/jid.h>
#include <zadazi/runtime/semaphore.h>

#include <algorithm>

#include "message_schema/sync_action.schema.h"

namespace orvalis::appstate {

using zadazi::runtime::Task;

namespace {

std::string base64_unpadded(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

bool plain_user(const zadazi::binary::Jid& jid) {
  const auto user = jid.user.view();
  return !user.empty() && user != "0" &&
         std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; }) && jid.agent == 0 &&
         jid.device == 0 && jid.integrator == 0;
}

bool status_privacy_candidate(const Mutation& m) {
  return m.operation == zadazi::appstate::SyncdOperation::SET && m.index.size() == 1 &&
         m.index[0] == "status_privacy" && m.value && m.value->status_privacy_action &&
         m.value->status_privacy_action->mode.has_value();
}

}  // namespace

KeyStoreError KeyStoreError::key_not_found(std::string_view key_id) {
  KeyStoreError e;
  e.kind_ = Kind::KeyNotFound;
  e.text_ = base64_unpadded(key_id);
  return e;
}
KeyStoreError KeyStoreError::store(store::StoreError error) {
  KeyStoreError e;
  e.kind_ = Kind::Store;
  e.text_ = error.message();
  return e;
}
KeyStoreError KeyStoreError::other(std::string text) {
  KeyStoreError e;
  e.text_ = std::move(text);
  return e;
}
std::string KeyStoreError::message() const {
  switch (kind_) {
    case Kind::KeyNotFound:
      return "app state key not found: " + text_;
    case Kind::Store:
      return "store error";
    case Kind::Other:
      break;
  }
  return text_;
}

SharedMutationKeys MutationKeyCache::lookup(std::string_view key_id) const {
  const auto found = keys_.find(key_id);
  return found == keys_.end() ? nullptr : found->second;
}

void MutationKeyCache::insert(std::string key_id, SharedMutationKeys keys) {
  if (auto found = keys_.find(key_id); found != keys_.end()) {
    found->second = std::move(keys);
    return;
  }
  order_.push_back(key_id);
  keys_.emplace(std::move(key_id), std::move(keys));
  while (order_.size() > kCapacity) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
}

AppStateProcessor::AppStateProcessor(std::shared_ptr<const store::Backend> store,
                                     std::shared_ptr<zadazi::runtime::Runtime> runtime)
    : store_(std::move(store)),
      runtime_(std::move(runtime)),
      cache_lock_(std::make_unique<zadazi::runtime::AsyncMutex>()) {}

AppStateProcessor::~AppStateProcessor() = default;

Task<std::expected<SharedMutationKeys, KeyStoreError>> AppStateProcessor::get_mutation_keys(std::string key_id) {
  {
    auto guard = co_await cache_lock_->lock();
    if (auto cached = cache_.lookup(key_id)) co_return cached;
  }
  auto stored = co_await store_->get_app_state_sync_key(zadazi::appstate::bytes_of(key_id));
  if (!stored) co_return std::unexpected(KeyStoreError::store(std::move(stored).error()));
  if (!stored->has_value()) co_return std::unexpected(KeyStoreError::key_not_found(key_id));
  auto keys = std::make_shared<const zadazi::appstate::MutationKeys>(
      zadazi::appstate::derive_mutation_keys((*stored)->key_data.view()));
  {
    auto guard = co_await cache_lock_->lock();
    cache_.insert(key_id, keys);
  }
  co_return keys;
}

Task<std::expected<std::vector<std::string>, zadazi::base::DynError>> AppStateProcessor::missing_key_ids(
    std::vector<std::string> key_ids) {
  std::vector<std::string> missing;
  for (auto& id : key_ids) {
    auto stored = co_await store_->get_app_state_sync_key(zadazi::appstate::bytes_of(id));
    if (!stored) co_return std::unexpected(zadazi::base::DynError(std::move(stored).error()));
    if (!stored->has_value()) missing.push_back(std::move(id));
  }
  co_return missing;
}

std::optional<std::pair<std::string, std::string>> parse_pn_for_lid_chat(const Mutation& m) {
  if (m.operation != zadazi::appstate::SyncdOperation::SET || m.index.size() != 2 || m.index[0] != "pnForLidChat") {
    return std::nullopt;
  }
  if (!m.value || !m.value->pn_for_lid_chat_action || !m.value->pn_for_lid_chat_action->pn_jid) return std::nullopt;
  auto lid = zadazi::binary::parse_jid(m.index[1]);
  auto pn = zadazi::binary::parse_jid(*m.value->pn_for_lid_chat_action->pn_jid);
  if (!lid || !pn || lid->server != zadazi::binary::JidServer::Lid || pn->server != zadazi::binary::JidServer::Pn ||
      !plain_user(*lid) || !plain_user(*pn)) {
    return std::nullopt;
  }
  return std::make_pair(lid->to_string(), pn->to_string());
}

Task<std::expected<void, zadazi::base::DynError>> AppStateProcessor::apply_mutation_side_effects(
    const std::vector<Mutation>& mutations) {
  if (!side_effects_) co_return std::expected<void, zadazi::base::DynError>{};
  const auto latest = std::find_if(mutations.rbegin(), mutations.rend(), status_privacy_candidate);
  if (latest != mutations.rend()) {
    auto stored = co_await side_effects_->store_status_privacy(*latest->value->status_privacy_action);
    if (!stored) co_return std::unexpected(zadazi::base::DynError(std::move(stored).error()));
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : mutations) {
    if (auto pair = parse_pn_for_lid_chat(m)) pairs.push_back(std::move(*pair));
  }
  if (!pairs.empty()) {
    auto stored = co_await side_effects_->store_lid_pn_mappings(std::move(pairs));
    if (!stored) co_return std::unexpected(zadazi::base::DynError(std::move(stored).error()));
  }
  co_return std::expected<void, zadazi::base::DynError>{};
}

}  // namespace orvalis::appstate
