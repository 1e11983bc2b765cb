// Trusted-contact (privacy) tokens on the send side: the row key and issuance target of a contact, the
// bucket rules that decide whether a stored token is valid and whether an issuance is due, the one owned
// write path for token rows (it finishes even when its caller is cancelled, under the LID-PN mapping lock
// so that it never races the rows' move to a LID key), the issuance after a direct send, the re-issue
// after an identity change, and the step that gives a direct message its <tctoken> or <cstoken> child.
// Times are signed 64-bit Unix seconds.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::send {

inline constexpr std::string_view kTcTokenLog = "Client/TcToken";
inline constexpr std::int32_t kIssueToLidCode = 14303;    // "lid_trusted_token_issue_to_lid"
inline constexpr std::int32_t kNctTokenSendCode = 24941;  // "wa_nct_token_send_enabled"

// True when `ts` lies in the window of `n` buckets of `d` seconds that ends with the bucket of `now`.
[[nodiscard]] bool tc_window_contains(std::int64_t ts, std::int64_t d, std::int64_t n, std::int64_t now) noexcept;
// True when `now` is in a later bucket of `d` seconds than `ts`.
[[nodiscard]] bool is_older_bucket(std::int64_t ts, std::int64_t d, std::int64_t now) noexcept;
// The status broadcast, bot-server addresses and the phone-number bot prefixes never take tokens.
[[nodiscard]] bool is_tc_token_exempt(const zadazi::binary::Jid& jid) noexcept;

// The contact's row key: its LID user when one is known, else its own user.
[[nodiscard]] zadazi::runtime::Task<std::string> tc_token_jid(client::Client& client, zadazi::binary::Jid contact);
[[nodiscard]] zadazi::runtime::Task<zadazi::binary::Jid> tc_token_issue_target(client::Client& client,
                                                                               zadazi::binary::Jid contact);
// The stored token of `key` while inside the receiver window; a store failure is logged and gives none.
[[nodiscard]] zadazi::runtime::Task<std::optional<std::vector<std::uint8_t>>> get_valid_tc_token(
    client::Client& client, zadazi::binary::Jid contact, std::string key);
[[nodiscard]] zadazi::runtime::Task<std::optional<std::vector<std::uint8_t>>> get_valid_tc_token_for_jid(
    client::Client& client, zadazi::binary::Jid contact);

struct TokenStorageRequest {
  std::optional<std::int64_t> sender_timestamp;  // raised to, never lowered
  std::optional<std::vector<std::uint8_t>> token;
  std::int64_t token_timestamp = 0;
  zadazi::binary::Jid contact;
  bool keep_newer = false;  // an older token never replaces a stored one
};
// Whether a token was written. "client ownership unavailable during token storage" when the client is
// going away, "token storage worker stopped" when the task ended without an answer; store errors as they are.
[[nodiscard]] zadazi::runtime::Task<std::expected<bool, zadazi::base::DynError>> store_tc_token_owned(
    client::Client& client, TokenStorageRequest request);

// Asks the server to issue a token to the contact and records when; failures are logged only.
[[nodiscard]] zadazi::runtime::Task<void> issue_tc_token(client::Client& client, zadazi::binary::Jid contact);
// Repeats the last issuance (with its original time) while it is inside the sender window; one at a time
// per contact, a second request while one runs is dropped.
[[nodiscard]] zadazi::runtime::Task<void> reissue_tc_tokens_after_identity_change(client::Client& client,
                                                                                  zadazi::binary::Jid contact);

// Appends the direct message's privacy-token child (the stored token, else the salted fallback when
// enabled, else nothing) and tells whether an issuance is due after the send. `now`: the send's time.
[[nodiscard]] zadazi::runtime::Task<bool> resolve_privacy_token(client::Client& client, zadazi::binary::Jid recipient,
                                                                std::int64_t now,
                                                                std::vector<zadazi::binary::Node>& extra);

// Starts the issuance after a successful send without waiting for it.
void spawn_tc_token_issuance(client::Client& client, const zadazi::binary::Jid& recipient);

}  // namespace orvalis::send
