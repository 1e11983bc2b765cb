// Uploading one-time pre-keys: the batch size clamp, the plan that takes ids from the stored window and
// generates the rest, the count query and its reply, and the upload request as a node tree and as
// stanza bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"

namespace zadazi::prekeys {

inline constexpr std::uint32_t kMaxPreKeyId = 16777215;  // ids travel as 3 bytes
inline constexpr std::uint32_t kDefaultWantedPreKeys = 812;
inline constexpr std::uint64_t kEnoughServerPreKeys = 5;

// Below 6 gives 5, above 65535 gives 65535.
[[nodiscard]] std::uint32_t clamp_wanted_pre_keys(std::uint64_t wanted) noexcept;

struct PreKeyUploadPlan {
  std::uint32_t head = 0;            // first id offered
  std::uint32_t reuse = 0;           // ids taken from the window, from head
  std::uint32_t fresh = 0;           // new keys
  std::uint32_t first_fresh_id = 0;  // id of the first new key
  std::uint32_t end = 0;             // the new window end
  friend bool operator==(const PreKeyUploadPlan&, const PreKeyUploadPlan&) = default;
};

// `head` and `end` are the device record's first not-uploaded id and next id; `highest_stored` the store's
// highest pre-key id (0 for none); `wanted` already clamped.
[[nodiscard]] PreKeyUploadPlan plan_prekey_upload(std::uint32_t head, std::uint32_t end, std::uint32_t highest_stored,
                                                  std::uint32_t wanted) noexcept;

struct UploadKey {
  std::uint32_t id = 0;
  std::array<std::uint8_t, 32> public_key{};
};

struct PreKeyUploadRequest {
  std::uint32_t registration_id = 0;
  std::array<std::uint8_t, 32> identity_public{};
  std::vector<UploadKey> keys;
  std::uint32_t signed_pre_key_id = 0;
  std::array<std::uint8_t, 32> signed_pre_key_public{};
  std::vector<std::uint8_t> signed_pre_key_signature;
};

// <iq xmlns="encrypt" type="get" to=server><count/></iq>
[[nodiscard]] iq::InfoQuery build_prekey_count_query();
// The "value" of the first <count> child: unsigned decimal, optional '+'; anything else reads as 0.
// No <count> child: "Missing <count> node in response".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_prekey_count_response(const binary::Node& reply);

// <registration/><type/><identity/><list><key>...</key></list><skey/> in a "set" to the server.
[[nodiscard]] iq::InfoQuery build_prekey_upload_node(const PreKeyUploadRequest& request);
// The whole upload stanza (flag byte 0, then the iq with `id`) in binary form, appended to `out`.
[[nodiscard]] std::expected<void, std::string> encode_prekey_upload_stanza(const PreKeyUploadRequest& request,
                                                                           std::string_view id,
                                                                           std::vector<std::uint8_t>& out);

}  // namespace zadazi::prekeys
