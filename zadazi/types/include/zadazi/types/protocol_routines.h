// Small routines of the protocol core: the list header of hand-built binary stanzas, the removal of an
// event subscription, the lookup of one privacy setting, the tracked server-property codes, and the
// media-transfer descriptor.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zadazi/binary/error.h"
#include "zadazi/binary/jid.h"

namespace zadazi::types {

// Writes the binary-stanza list header of `count` items; more than 65,535 items is InvalidNode.
[[nodiscard]] std::expected<void, binary::BinaryError> write_list_header(std::vector<std::uint8_t>& out,
                                                                         std::size_t count);

// A 128-bit set of event kind indexes.
struct EventMask {
  std::array<std::uint64_t, 2> words{};

  void set(unsigned kind) noexcept { words[kind / 64] |= std::uint64_t{1} << (kind % 64); }
  [[nodiscard]] bool test(unsigned kind) const noexcept { return (words[kind / 64] >> (kind % 64)) & 1; }
  EventMask& operator|=(const EventMask& o) noexcept {
    words[0] |= o.words[0];
    words[1] |= o.words[1];
    return *this;
  }
  friend bool operator==(const EventMask&, const EventMask&) = default;
};

// The subscription list of the client's event bus: an immutable list replaced whole on every change, and
// the union of the handlers' masks that dispatch tests before doing any work.
class EventBus {
 public:
  struct Handler {
    std::uint64_t id = 0;
    EventMask mask;
    std::shared_ptr<void> callback;  // the dispatcher's own handler object
  };
  using HandlerList = std::vector<std::shared_ptr<const Handler>>;

  [[nodiscard]] std::uint64_t subscribe(EventMask mask, std::shared_ptr<void> callback);
  // Whether a handler was removed; false when the bus is gone or no handler has that id.
  static bool unsubscribe(const std::weak_ptr<EventBus>& bus, std::uint64_t id);

  [[nodiscard]] std::shared_ptr<const HandlerList> handlers() const;
  [[nodiscard]] EventMask union_mask() const;
  // Whether any handler wants events of this kind index (0 to 127).
  [[nodiscard]] bool wants(unsigned kind) const;

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<const HandlerList> handlers_ = std::make_shared<const HandlerList>();
  EventMask union_;
  std::uint64_t next_id_ = 1;
};

enum class PrivacyCategoryName { Last, Online, Profile, Status, GroupAdd, ReadReceipts, CallAdd, Messages, Defense };

// One of the named categories, or any other text as received.
using PrivacyCategory = std::variant<PrivacyCategoryName, std::string>;

[[nodiscard]] PrivacyCategory privacy_category_from_wire(std::string_view text);
[[nodiscard]] std::string_view privacy_category_wire_name(PrivacyCategoryName name) noexcept;

struct PrivacySetting {
  std::string value;
  PrivacyCategory category;
};

[[nodiscard]] const PrivacySetting* find_privacy_setting(std::span<const PrivacySetting> settings,
                                                         const PrivacyCategory& category) noexcept;

// Whether the server property with this code is kept in the client's property map.
[[nodiscard]] bool is_tracked_ab_prop(std::int32_t code) noexcept;

struct MediaTransferDescriptor {
  binary::Jid jid;
  std::uint32_t value = 0;
  bool alternate = false;

  [[nodiscard]] static MediaTransferDescriptor create(const binary::Jid& jid, std::uint32_t value) {
    return {jid, value, false};
  }
  // Used for the alternate source kind.
  [[nodiscard]] static MediaTransferDescriptor create_alternate(const binary::Jid& jid, std::uint32_t value) {
    return {jid, value, true};
  }
};

}  // namespace zadazi::types
