#include "velmora_test/chat_server/fanout_reader.h"

#include <algorithm>

#include "velmora_test/chat_server/crypto.h"

namespace velmora_test::chat_server {

namespace {

// A protobuf reader of the stand-in's own: the length-delimited fields of one level, by number.
struct Field {
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::span<const std::uint8_t> bytes;
};

std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
    const std::uint8_t b = in[at++];
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

std::optional<std::vector<Field>> fields_of(std::span<const std::uint8_t> in) {
  std::vector<Field> out;
  std::size_t at = 0;
  while (at < in.size()) {
    const auto key = read_varint(in, at);
    if (!key) return std::nullopt;
    Field f{static_cast<std::uint32_t>(*key >> 3), static_cast<std::uint32_t>(*key & 7), {}};
    if (f.wire == 0) {
      if (!read_varint(in, at)) return std::nullopt;
    } else if (f.wire == 2) {
      const auto len = read_varint(in, at);
      if (!len || *len > in.size() - at) return std::nullopt;
      f.bytes = in.subspan(at, *len);
      at += *len;
    } else if (f.wire == 5 || f.wire == 1) {
      const std::size_t n = f.wire == 5 ? 4 : 8;
      if (in.size() - at < n) return std::nullopt;
      at += n;
    } else {
      return std::nullopt;
    }
    out.push_back(f);
  }
  return out;
}

std::optional<std::span<const std::uint8_t>> field(const std::vector<Field>& fields, std::uint32_t number) {
  for (const Field& f : fields)
    if (f.number == number && f.wire == 2) return f.bytes;
  return std::nullopt;
}

std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Strips and checks the padding; the payload fields.
std::optional<std::string> read_payload(Bytes padded, DeliveredCopy& copy) {
  if (padded.empty()) return "empty plaintext";
  const std::uint8_t n = padded.back();
  if (n < 1 || n > 16 || n > padded.size()) return "padding length " + std::to_string(n);
  if (!std::all_of(padded.end() - n, padded.end(), [&](std::uint8_t b) { return b == n; })) return "padding bytes";
  copy.padding = n;
  padded.resize(padded.size() - n);
  copy.payload = padded;
  const auto top = fields_of(padded);
  if (!top) return "not a message";
  if (const auto t = field(*top, 1)) copy.text = text_of(*t);
  if (const auto ctx = field(*top, 35)) {
    const auto inner = fields_of(*ctx);
    if (!inner) return "bad message context";
    if (const auto s = field(*inner, 3)) copy.secret = Bytes(s->begin(), s->end());
  }
  if (const auto env = field(*top, 31)) {
    const auto inner = fields_of(*env);
    if (!inner) return "bad device-sent envelope";
    if (const auto to = field(*inner, 1)) copy.sent_to = text_of(*to);
    if (const auto m = field(*inner, 2)) {
      const auto enveloped = fields_of(*m);
      if (!enveloped) return "bad enveloped message";
      if (const auto t = field(*enveloped, 1)) copy.envelope_text = text_of(*t);
      copy.envelope_has_context = field(*enveloped, 35).has_value();
    }
  }
  if (const auto skdm = field(*top, 2)) {
    const auto inner = fields_of(*skdm);
    if (!inner) return "bad distribution";
    if (const auto g = field(*inner, 1)) copy.distribution_group = text_of(*g);
    if (const auto d = field(*inner, 2)) copy.distribution = Bytes(d->begin(), d->end());
  }
  return std::nullopt;
}

std::string base64(std::span<const std::uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::uint32_t b0 = in[i];
    const std::uint32_t b1 = i + 1 < in.size() ? in[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < in.size() ? in[i + 2] : 0;
    const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

std::vector<DeliveredCopy> read_copies(const Node& stanza, const Address& sender, const PeerDirectory& peers) {
  std::vector<DeliveredCopy> out;
  const Node* participants = stanza.child("participants");
  if (participants == nullptr || participants->children() == nullptr) return out;
  for (const Node& to : *participants->children()) {
    DeliveredCopy copy;
    const Value* jid = to.attr("jid");
    if (jid == nullptr || !std::holds_alternative<Address>(*jid)) {
      copy.error = "<to> without an address";
      out.push_back(std::move(copy));
      continue;
    }
    copy.device = std::get<Address>(*jid);
    const Node* enc = to.child("enc");
    if (enc == nullptr || enc->bytes() == nullptr) {
      copy.error = "<to> without <enc>";
      out.push_back(std::move(copy));
      continue;
    }
    copy.type = enc->attr_text("type").value_or("");
    const auto peer = peers.find(copy.device.text());
    if (peer == peers.end()) {
      copy.error = "no peer " + copy.device.text();
    } else if (auto padded = peer->second->decrypt(sender, EncPayload{copy.type, *enc->bytes()}); !padded) {
      copy.error = padded.error();
    } else {
      copy.error = read_payload(std::move(*padded), copy);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<GroupRead> read_group_message(const Node& stanza, const std::string& group, const Address& sender,
                                          const PeerDirectory& members) {
  std::vector<GroupRead> out;
  for (DeliveredCopy& copy : read_copies(stanza, sender, members)) {
    if (copy.error) {
      out.push_back(GroupRead{copy.device, std::nullopt, "distribution copy: " + *copy.error});
      continue;
    }
    if (!copy.distribution || copy.distribution_group != group) {
      out.push_back(GroupRead{copy.device, std::nullopt, "a copy without this group's distribution"});
      continue;
    }
    if (auto applied = members.at(copy.device.text())->apply_distribution(group, sender, *copy.distribution); !applied)
      out.push_back(GroupRead{copy.device, std::nullopt, "distribution: " + applied.error()});
  }
  const Node* enc = stanza.child("enc");
  for (const auto& [text, peer] : members) {
    GroupRead read{peer->address(), std::nullopt, std::nullopt};
    if (enc == nullptr || enc->bytes() == nullptr || enc->attr_text("type") != "skmsg") {
      read.error = "no skmsg";
    } else if (auto padded = peer->group_decrypt(group, sender, *enc->bytes()); !padded) {
      read.error = padded.error();
    } else {
      DeliveredCopy payload;
      read.error = read_payload(std::move(*padded), payload);
      read.text = payload.text;
    }
    out.push_back(std::move(read));
  }
  return out;
}

std::string participant_hash(const std::vector<Address>& devices) {
  std::vector<std::string> texts;
  for (const Address& d : devices)
    texts.push_back(d.user.empty() ? d.server : d.user + ".0:" + std::to_string(d.device) + "@" + d.server);
  std::sort(texts.begin(), texts.end());
  std::string all;
  for (const auto& t : texts) all += t;
  const Key32 digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(all.data()), all.size()));
  return "2:" + base64(std::span(digest.data(), 6));
}

}  // namespace velmora_test::chat_server
