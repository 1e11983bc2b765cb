#include "orvalis/client/offers_in_flight.h"

#include <utility>

#include "orvalis/client/client.h"

namespace orvalis::client {

std::shared_ptr<OfferToken> OffersInFlight::replace(std::string call_id) {
  auto token = std::make_shared<OfferToken>();
  std::lock_guard lock(mutex_);
  auto [it, inserted] = tokens_.try_emplace(std::move(call_id), token);
  if (!inserted) {
    // Whoever still holds the older registration must see that it was superseded.
    std::shared_ptr<OfferToken> old = std::exchange(it->second, token);
    old->current.store(false, std::memory_order_release);
  }
  return token;
}

std::shared_ptr<OfferToken> OffersInFlight::find(std::string_view call_id) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(std::string(call_id));
  return it == tokens_.end() ? nullptr : it->second;
}

std::size_t OffersInFlight::size() const {
  std::lock_guard lock(mutex_);
  return tokens_.size();
}

std::optional<OfferRegistration> register_offer_in_flight(bool is_offer, std::shared_ptr<OffersInFlight> offers,
                                                          std::string_view call_id) {
  if (!is_offer) return std::nullopt;
  auto token = offers->replace(std::string(call_id));
  return OfferRegistration{std::string(call_id), std::move(offers), std::move(token)};
}

std::optional<OfferRegistration> register_offer_in_flight(bool is_offer, const Client& client,
                                                          std::string_view call_id) {
  return register_offer_in_flight(is_offer, client.offers_in_flight(), call_id);
}

}  // namespace orvalis::client
