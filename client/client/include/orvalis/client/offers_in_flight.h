// The call offers in flight: one token per call id, so that a newer offer for the same call supersedes the
// registration of the older one (its holder sees its token cleared and stops acting on it).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvalis::client {

class Client;

struct OfferToken {
  // Set while the registration that made it is the current one for its call id.
  std::atomic<bool> current{true};
};

class OffersInFlight {
 public:
  // Puts a new, current token in place for the call id; an older token is cleared and dropped.
  [[nodiscard]] std::shared_ptr<OfferToken> replace(std::string call_id);
  // The token the map holds for the call id, if any.
  [[nodiscard]] std::shared_ptr<OfferToken> find(std::string_view call_id) const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<OfferToken>> tokens_;
};

struct OfferRegistration {
  std::string call_id;
  std::shared_ptr<OffersInFlight> offers;
  std::shared_ptr<OfferToken> token;
  [[nodiscard]] bool current() const noexcept { return token->current.load(std::memory_order_acquire); }
};

// None unless the stanza is an offer; otherwise the offer's new registration.
[[nodiscard]] std::optional<OfferRegistration> register_offer_in_flight(bool is_offer,
                                                                        std::shared_ptr<OffersInFlight> offers,
                                                                        std::string_view call_id);
[[nodiscard]] std::optional<OfferRegistration> register_offer_in_flight(bool is_offer, const Client& client,
                                                                        std::string_view call_id);

}  // namespace orvalis::client
