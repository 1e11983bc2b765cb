#include "zadazi/messages/reporting_token.h"

#include <algorithm>
#include <limits>

#include "message_schema/message.schema.h"
#include "message_schema/wire.h"
#include "platform/log/log.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/hkdf.h"
#include "zadazi/crypto/random.h"
#include "zadazi/messages/key_digest.h"
#include "zadazi/messages/message_secret.h"

namespace zadazi::messages {

namespace {

using Rule = ReportingFieldRule;
using Bytes = std::span<const std::uint8_t>;

constexpr Rule kContext[] = {{21, {}, false}, {22, {}, false}};
constexpr Rule kWholeMessage[] = {{1, {}, true}};
constexpr Rule kImage[] = {{2, {}, false},  {3, {}, false},        {8, {}, false},
                           {11, {}, false}, {17, kContext, false}, {25, {}, false}};
constexpr Rule kContact[] = {{1, {}, false}, {16, {}, false}, {17, kContext, false}};
constexpr Rule kLocation[] = {{3, {}, false}, {4, {}, false}, {5, {}, false}, {16, {}, false}, {17, kContext, false}};
constexpr Rule kText[] = {{1, {}, false}, {17, kContext, false}, {30, {}, false}};
constexpr Rule kDocument[] = {{2, {}, false}, {7, {}, false}, {10, {}, false}, {17, kContext, false}, {20, {}, false}};
constexpr Rule kAudio[] = {{2, {}, false}, {7, {}, false}, {9, {}, false}, {17, kContext, false}, {21, {}, false}};
constexpr Rule kVideo[] = {{2, {}, false},  {6, {}, false},        {7, {}, false},
                           {13, {}, false}, {17, kContext, false}, {20, {}, false}};
constexpr Rule kControl[] = {{1, {}, false}, {2, {}, false}, {14, {}, true}, {15, {}, false}};
constexpr Rule kLiveLocation[] = {{6, {}, false}, {16, {}, false}, {17, kContext, false}};
constexpr Rule kSticker[] = {{4, {}, false}, {5, {}, false}, {8, {}, false}, {13, {}, false}, {17, kContext, false}};
constexpr Rule kInvite[] = {{1, {}, false}, {2, {}, false}, {4, {}, false},
                            {5, {}, false}, {6, {}, false}, {7, kContext, false}};
constexpr Rule kPair[] = {{1, {}, false}, {2, {}, false}};
constexpr Rule kPoll[] = {{2, {}, false}, {3, kPair, false}, {5, kContext, false}, {8, kPair, false}};
constexpr Rule kOne[] = {{1, {}, false}};
constexpr Rule kField88[] = {{1, {}, false}, {2, kOne, false}, {3, kContext, false}};

constexpr Rule kTopLevel[] = {{1, {}, false},
                              {3, kImage, false},
                              {4, kContact, false},
                              {5, kLocation, false},
                              {6, kText, false},
                              {7, kDocument, false},
                              {8, kAudio, false},
                              {9, kVideo, false},
                              {12, kControl, false},
                              {18, kLiveLocation, false},
                              {26, kSticker, false},
                              {28, kInvite, false},
                              {37, kWholeMessage, false},
                              {49, kPoll, false},
                              {53, kWholeMessage, false},
                              {55, kWholeMessage, false},
                              {58, kWholeMessage, false},
                              {59, kWholeMessage, false},
                              {60, kPoll, false},
                              {64, kPoll, false},
                              {66, kVideo, false},
                              {74, kWholeMessage, false},
                              {87, kWholeMessage, false},
                              {88, kField88, false},
                              {92, kWholeMessage, false},
                              {93, kWholeMessage, false},
                              {94, kWholeMessage, false}};
static_assert(std::size(kTopLevel) == 27);

const Rule* find_rule(std::span<const Rule> rules, std::uint64_t number) {
  for (const Rule& r : rules)
    if (r.number >= 0 && static_cast<std::uint64_t>(r.number) == number) return &r;
  return nullptr;
}

}  // namespace

std::span<const ReportingFieldRule> top_level_reporting_rules() noexcept { return kTopLevel; }

std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(Bytes bytes) { return read_strict_varint(bytes); }

std::optional<ReportableFields> collect_reportable_fields(Bytes encoded, std::span<const Rule> rules) {
  ReportableFields kept;
  std::size_t pos = 0;
  while (pos < encoded.size()) {
    const std::size_t start = pos;
    const auto key = read_varint(encoded.subspan(pos));
    if (!key) return std::nullopt;
    pos += key->second;
    const std::uint64_t number = key->first >> 3;
    const Rule* rule = find_rule(rules, number);
    const auto field_number = static_cast<std::uint32_t>(std::min<std::uint64_t>(number, 0xFFFFFFFFu));
    const std::size_t left = encoded.size() - pos;
    switch (key->first & 7) {
      case 0: {
        const auto value = read_varint(encoded.subspan(pos));
        if (!value) return std::nullopt;
        pos += value->second;
        if (rule) kept.push_back({field_number, encoded.subspan(start, pos - start), {}});
        break;
      }
      case 1:
      case 5: {
        const std::size_t width = (key->first & 7) == 1 ? 8 : 4;
        if (width > left) {
          pos = encoded.size();  // the walk stops with what it has
          break;
        }
        pos += width;
        if (rule) kept.push_back({field_number, encoded.subspan(start, pos - start), {}});
        break;
      }
      case 2: {
        const auto length = read_varint(encoded.subspan(pos));
        if (!length) return std::nullopt;
        pos += length->second;
        if (length->first > encoded.size() - pos) {
          pos = encoded.size();
          break;
        }
        const Bytes body = encoded.subspan(pos, static_cast<std::size_t>(length->first));
        pos += body.size();
        if (!rule) break;
        if (rule->nested.empty() && !rule->is_message) {
          kept.push_back({field_number, encoded.subspan(start, pos - start), {}});
          break;
        }
        const auto filtered = filter_reportable_message(body, rule->is_message ? kTopLevel : rule->nested);
        if (!filtered) break;
        ReportableField f{field_number, {}, {}};
        message_schema::put_varint(f.owned, key->first);
        message_schema::put_varint(f.owned, filtered->size());
        f.owned.insert(f.owned.end(), filtered->begin(), filtered->end());
        kept.push_back(std::move(f));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (kept.empty()) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ReportableField& a, const ReportableField& b) { return a.number < b.number; });
  return kept;
}

std::optional<std::vector<std::uint8_t>> filter_reportable_message(Bytes encoded, std::span<const Rule> rules) {
  const auto fields = collect_reportable_fields(encoded, rules);
  if (!fields) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (const auto& f : *fields) out.insert(out.end(), f.bytes().begin(), f.bytes().end());
  return out;
}

std::expected<crypto::Secret32, base::DynError> reporting_key(crypto::ByteView secret, crypto::ByteView info) {
  crypto::Secret32 key;
  if (!crypto::hkdf_sha256_zero_salt(secret, info, key.span()))
    return std::unexpected(base::make_error("HKDF expand failed: HkdfLengthError"));
  return key;
}

std::expected<std::optional<ReportingToken>, base::DynError> compute_reporting_token(
    const message_schema::Message& message, Bytes encoded, std::string_view message_id, std::string_view first_address,
    std::string_view second_address, std::optional<crypto::ByteView> existing_secret) {
  if (message.reaction_message || message.poll_update_message || message.pin_message || message.enc_addon_message)
    return std::nullopt;
  const auto fields = collect_reportable_fields(encoded, kTopLevel);
  if (!fields) return std::nullopt;

  ReportingToken token;
  if (existing_secret && existing_secret->size() == kMessageSecretLength) {
    token.secret = crypto::Secret32(*existing_secret);
  } else {
    if (existing_secret)
      platform::log::warn("zadazi::reporting_token", "Invalid existing secret size, generating new one");
    crypto::thread_rng_fill(token.secret.span());
  }

  constexpr std::size_t kLabelAndSlack = 12;
  if (message_id.size() > std::numeric_limits<std::size_t>::max() - kLabelAndSlack)
    return std::unexpected(base::make_error("Reporting token HKDF info length overflow"));
  boost::container::small_vector<std::uint8_t, 128> info;
  if (message_id.size() > 116) info.reserve(message_id.size() + kLabelAndSlack);
  for (const std::string_view part : {message_id, first_address, second_address, label(MsgSecretUseCase::ReportToken)})
    info.insert(info.end(), part.begin(), part.end());
  auto key = reporting_key(token.secret.view(), {info.data(), info.size()});
  if (!key) return std::unexpected(std::move(key.error()));

  crypto::Hmac mac = crypto::Hmac::sha256(key->view());
  for (const auto& f : *fields) mac.update(f.bytes());
  const auto digest = mac.finalize();
  std::copy_n(digest.begin(), token.token.size(), token.token.begin());
  return token;
}

std::expected<std::optional<ReportingToken>, base::DynError> reporting_token_for_message(
    const message_schema::Message& message, std::string_view message_id, std::string_view first_address,
    std::string_view second_address, std::optional<crypto::ByteView> existing_secret) {
  const auto encoded = message.encode_to_vec();
  return compute_reporting_token(message, encoded, message_id, first_address, second_address, existing_secret);
}

binary::Node build_reporting_node(const ReportingToken& token) {
  std::vector<binary::Node> children;
  children.push_back(binary::NodeBuilder("reporting_token")
                         .attr_string_core("v", std::to_string(token.version))
                         .bytes_content(std::vector<std::uint8_t>(token.token.begin(), token.token.end()))
                         .build());
  return binary::NodeBuilder("reporting").children(std::move(children)).build();
}

}  // namespace zadazi::messages
