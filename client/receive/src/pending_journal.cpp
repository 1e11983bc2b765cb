#include "orvalis/receive/pending_journal.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "message_schema/message.schema.h"
#include "zadazi/crypto/random.h"

namespace orvalis::receive {

namespace {

using zadazi::base::Bytes;

constexpr std::array<std::uint8_t, 5> kMagic{0x00, 0x5A, 0x4F, 0x56, 0x41};
constexpr std::uint8_t kWriteVersion = 4;
constexpr std::uint32_t kSameAsFirst = 0xFFFFFFFF;
constexpr std::size_t kHeaderBytes = 26;
constexpr std::size_t kOccurrenceHeaderBytes = 30;  // versions 3 and 4
constexpr std::size_t kLegacyOccurrenceHeaderBytes = 13;
// The header of an occurrence plus its in-memory record.
constexpr std::size_t kAdmittedOccurrenceBytes = kOccurrenceHeaderBytes + kOccurrenceRecordBytes;

const std::string kTruncated = "truncated pending journal";
const std::string kOverAdmission = "pending journal backing and metadata exceed admission";

bool add_checked(std::size_t& total, std::size_t n) noexcept {
  if (n > std::numeric_limits<std::size_t>::max() - total) return false;
  total += n;
  return true;
}

// 26 + the sum of (126 + L1 + L2); false on overflow.
bool admission_size(const std::vector<PendingOccurrence>& occurrences, std::size_t& out) noexcept {
  std::size_t total = kHeaderBytes;
  for (const auto& o : occurrences) {
    if (!add_checked(total, kAdmittedOccurrenceBytes) || !add_checked(total, o.first.size()) ||
        !add_checked(total, o.second.size()))
      return false;
  }
  out = total;
  return true;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool bytes_equal(const Bytes& a, const Bytes& b) noexcept { return std::ranges::equal(a.span(), b.span()); }

}  // namespace

bool PendingOccurrence::same_payloads(const PendingOccurrence& o) const noexcept {
  return bytes_equal(first, o.first) && bytes_equal(second, o.second);
}

bool operator==(const PendingOccurrence& a, const PendingOccurrence& b) noexcept {
  return a.indexed == b.indexed && a.index == b.index && a.producer == b.producer && a.same_payloads(b);
}

std::expected<Bytes, std::string> JournalCursor::read_bytes(std::size_t n) {
  if (n > remaining()) return std::unexpected(kTruncated);
  Bytes out = bytes_.slice(position_, n);
  position_ += n;
  return out;
}

std::expected<std::uint32_t, std::string> JournalCursor::read_u32() {
  if (remaining() < 4) return std::unexpected(kTruncated);
  const auto* p = bytes_.span().data() + position_;
  position_ += 4;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::expected<std::uint8_t, std::string> JournalCursor::read_u8() {
  if (remaining() < 1) return std::unexpected(kTruncated);
  return bytes_.span()[position_++];
}

PendingJournal PendingJournal::fresh() {
  PendingJournal j;
  zadazi::crypto::os_random(j.id);
  return j;
}

std::expected<std::size_t, std::string> PendingJournal::validate_occurrences() const {
  if (occurrences.empty()) return std::unexpected(std::string("empty pending journal"));
  for (std::size_t i = 0; i < occurrences.size(); ++i) {
    const auto& o = occurrences[i];
    for (std::size_t k = 0; k < i; ++k) {
      const auto& earlier = occurrences[k];
      if (!earlier.same_producer(o)) continue;
      if (earlier.indexed != o.indexed)
        return std::unexpected(std::string("mixed indexed and legacy producer occurrences"));
      if (o.indexed && earlier.index >= o.index)
        return std::unexpected(std::string("unordered pending producer occurrences"));
    }
  }
  return occurrences.size();
}

std::expected<PendingJournal, std::string> PendingJournal::decode(const Bytes& stored) {
  if (stored.size() > kPendingJournalBound) return std::unexpected(std::string("pending journal exceeds bound"));
  if (stored.empty() || stored.span()[0] != 0) {
    auto message = message_schema::decode<message_schema::Message>(stored.span());
    if (!message) return std::unexpected(message.error().message());
    PendingJournal j = fresh();
    PendingOccurrence o;
    o.first = stored;
    o.second = Bytes::from_vector(message_schema::encode(*message));
    j.occurrences.push_back(std::move(o));
    return j;
  }
  const auto span = stored.span();
  if (span.size() < 6 || !std::equal(kMagic.begin(), kMagic.end(), span.begin()) ||
      (span[5] != 1 && span[5] != 3 && span[5] != 4))
    return std::unexpected(std::string("unsupported pending journal version"));
  const std::uint8_t version = span[5];
  const bool with_identity = version >= 3;
  JournalCursor cursor(stored, 6);
  PendingJournal j;
  auto id = cursor.read_bytes(16);
  if (!id) return std::unexpected(id.error());
  std::memcpy(j.id.data(), id->span().data(), 16);
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  const std::size_t smallest = with_identity ? kOccurrenceHeaderBytes : kLegacyOccurrenceHeaderBytes;
  if (*count == 0 || *count > cursor.remaining() / smallest)
    return std::unexpected(std::string("invalid pending occurrence count"));
  // Cannot overflow: count is at most the stored length.
  if (stored.size() + kOccurrenceRecordBytes * *count > kPendingJournalBound) return std::unexpected(kOverAdmission);
  j.occurrences.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    PendingOccurrence o;
    if (with_identity) {
      auto flag = cursor.read_u8();
      if (!flag) return std::unexpected(flag.error());
      auto identity = cursor.read_bytes(16);
      if (!identity) return std::unexpected(identity.error());
      const bool zero = std::ranges::all_of(identity->span(), [](std::uint8_t b) { return b == 0; });
      if (*flag > 1 || (*flag == 0 && !zero)) return std::unexpected(std::string("invalid pending producer identity"));
      if (*flag == 1) {
        ProducerIdentity p;
        std::memcpy(p.data(), identity->span().data(), 16);
        o.producer = p;
      }
    }
    auto tag = cursor.read_u8();
    if (!tag) return std::unexpected(tag.error());
    auto index = cursor.read_u32();
    if (!index) return std::unexpected(index.error());
    if (*tag > 1 || (*tag == 0 && *index != 0)) return std::unexpected(std::string("invalid pending index"));
    o.indexed = *tag == 1;
    o.index = *index;
    auto first_len = cursor.read_u32();
    if (!first_len) return std::unexpected(first_len.error());
    auto first = cursor.read_bytes(*first_len);
    if (!first) return std::unexpected(first.error());
    o.first = std::move(*first);
    auto second_len = cursor.read_u32();
    if (!second_len) return std::unexpected(second_len.error());
    if (version == 4 && *second_len == kSameAsFirst) {
      o.second = o.first;
    } else {
      auto second = cursor.read_bytes(*second_len);
      if (!second) return std::unexpected(second.error());
      o.second = std::move(*second);
    }
    j.occurrences.push_back(std::move(o));
  }
  if (cursor.remaining() != 0) return std::unexpected(std::string("trailing pending journal bytes"));
  if (with_identity) j.backing = stored;
  if (auto valid = j.validate_occurrences(); !valid) return std::unexpected(valid.error());
  if (version == 4) {
    std::size_t admitted = 0;
    if (!admission_size(j.occurrences, admitted) || admitted > kPendingJournalBound)
      return std::unexpected(kOverAdmission);
  }
  return j;
}

std::expected<bool, std::string> PendingJournal::matches_backing(const Bytes& backing) const {
  if (backing.size() < 6) return std::unexpected(kTruncated);
  const bool v4 = backing.span()[5] == 4;
  JournalCursor cursor(backing, 6);
  auto id_bytes = cursor.read_bytes(16);
  if (!id_bytes) return std::unexpected(id_bytes.error());
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  bool equal = std::ranges::equal(id_bytes->span(), id) && *count == occurrences.size();
  if (!equal) return false;
  for (const auto& o : occurrences) {
    auto flag = cursor.read_u8();
    if (!flag) return std::unexpected(flag.error());
    auto identity = cursor.read_bytes(16);
    if (!identity) return std::unexpected(identity.error());
    const ProducerIdentity zero{};
    const auto& mine = o.producer ? *o.producer : zero;
    if (*flag != (o.producer ? 1 : 0) || !std::ranges::equal(identity->span(), mine)) return false;
    auto tag = cursor.read_u8();
    if (!tag) return std::unexpected(tag.error());
    auto index = cursor.read_u32();
    if (!index) return std::unexpected(index.error());
    if (*tag != (o.indexed ? 1 : 0) || *index != (o.indexed ? o.index : 0)) return false;
    auto first_len = cursor.read_u32();
    if (!first_len) return std::unexpected(first_len.error());
    auto first = cursor.read_bytes(*first_len);
    if (!first) return std::unexpected(first.error());
    if (!bytes_equal(*first, o.first)) return false;
    auto second_len = cursor.read_u32();
    if (!second_len) return std::unexpected(second_len.error());
    Bytes second = *first;
    if (!(v4 && *second_len == kSameAsFirst)) {
      auto read = cursor.read_bytes(*second_len);
      if (!read) return std::unexpected(read.error());
      second = std::move(*read);
    }
    if (!bytes_equal(second, o.second)) return false;
  }
  return cursor.remaining() == 0;
}

std::expected<Bytes, std::string> PendingJournal::encode() const {
  if (auto valid = validate_occurrences(); !valid) return std::unexpected(valid.error());
  if (backing) {
    auto same = matches_backing(*backing);
    if (!same) return std::unexpected(same.error());
    if (*same) return *backing;
  }
  std::size_t plain = kHeaderBytes;
  for (const auto& o : occurrences) {
    if (o.first.size() > std::numeric_limits<std::uint32_t>::max() ||
        o.second.size() >= std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(std::string("pending payload length exceeds 32 bits"));
    if (!add_checked(plain, kOccurrenceHeaderBytes) || !add_checked(plain, o.first.size()) ||
        !add_checked(plain, o.second.size()))
      return std::unexpected(std::string("pending journal size overflow"));
  }
  std::size_t admitted = 0;
  if (!admission_size(occurrences, admitted) || admitted > kPendingJournalBound) return std::unexpected(kOverAdmission);
  std::size_t exact = plain;
  for (const auto& o : occurrences)
    if (bytes_equal(o.first, o.second)) exact -= o.second.size();
  std::vector<std::uint8_t> out;
  out.reserve(exact);
  put_bytes(out, kMagic);
  out.push_back(kWriteVersion);
  put_bytes(out, id);
  put_u32(out, static_cast<std::uint32_t>(occurrences.size()));
  for (const auto& o : occurrences) {
    out.push_back(o.producer ? 1 : 0);
    const ProducerIdentity zero{};
    put_bytes(out, o.producer ? *o.producer : zero);
    out.push_back(o.indexed ? 1 : 0);
    put_u32(out, o.indexed ? o.index : 0);
    put_u32(out, static_cast<std::uint32_t>(o.first.size()));
    put_bytes(out, o.first.span());
    if (bytes_equal(o.first, o.second)) {
      put_u32(out, kSameAsFirst);
    } else {
      put_u32(out, static_cast<std::uint32_t>(o.second.size()));
      put_bytes(out, o.second.span());
    }
  }
  return Bytes::from_vector(std::move(out));
}

std::expected<void, std::string> PendingJournal::merge_producer(PendingOccurrence n) {
  auto last_same = [&]() -> std::optional<std::size_t> {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < occurrences.size(); ++i)
      if (occurrences[i].same_producer(n)) at = i;
    return at;
  };
  auto insert_after_last = [&] {
    const auto at = last_same();
    occurrences.insert(at ? occurrences.begin() + static_cast<std::ptrdiff_t>(*at + 1) : occurrences.end(),
                       std::move(n));
  };
  if (occurrences.empty()) {
    occurrences.push_back(std::move(n));
    return {};
  }
  if (n.indexed) {
    for (const auto& o : occurrences) {
      if (o.same_producer(n) && o.indexed && o.index == n.index) {
        if (o.same_payloads(n)) return {};
        return std::unexpected(std::string("pending occurrence identity conflict"));
      }
    }
    for (const auto& o : occurrences)
      if (o.same_producer(n) && !o.indexed) return std::unexpected(std::string("legacy producer requires replay"));
    for (std::size_t i = 0; i < occurrences.size(); ++i) {
      if (occurrences[i].same_producer(n) && occurrences[i].index > n.index) {
        occurrences.insert(occurrences.begin() + static_cast<std::ptrdiff_t>(i), std::move(n));
        return {};
      }
    }
    insert_after_last();
    return {};
  }
  for (const auto& o : occurrences)
    if (o.same_producer(n) && o.indexed) return std::unexpected(std::string("mixed pending producer indices"));
  for (const auto& o : occurrences)
    if (o.same_producer(n) && o.same_payloads(n)) return {};
  insert_after_last();
  return {};
}

}  // namespace orvalis::receive
