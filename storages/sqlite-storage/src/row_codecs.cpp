#include "internal/row_codecs.h"

#include <fmt/core.h>
#include <message_schema/wire.h>

#include "orvalis/sqlite_storage/sql/query.h"

namespace orvalis::sqlite_storage_internal {
namespace {

namespace wire = message_schema;
using wire::Input;
using wire::WireType;

constexpr std::uint32_t kSkipDepth = 100;

store::StoreError malformed(const wire::DecodeError& e) {
  return store::StoreError::serialization(store::text_cause(e.message()));
}

store::StoreError wrong_length(std::string_view label, std::size_t expected, std::size_t got) {
  return store::StoreError::serialization(
      store::text_cause(fmt::format("{}: expected {} bytes, got {}", label, expected, got)));
}

// Walks the fields of one message: `on_field` answers true when it took the field, false to have it
// skipped; a field of a known number with another wire type is refused.
template <typename OnField>
std::expected<void, wire::DecodeError> for_each_field(Input in, OnField&& on_field) {
  while (!in.empty()) {
    auto key = wire::protobuf_decode_key_slice(in);
    if (!key) return std::unexpected(key.error());
    auto taken = on_field(*key, in);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) {
      if (auto skipped = wire::protobuf_skip_field(key->field_number, key->wire_type, in, kSkipDepth); !skipped) {
        return std::unexpected(skipped.error());
      }
    }
  }
  return {};
}

std::expected<void, wire::DecodeError> expect_type(const wire::Key& key, WireType wanted) {
  if (key.wire_type != wanted) {
    return std::unexpected(wire::DecodeError::wire_type_mismatch(key.field_number, static_cast<std::uint8_t>(wanted),
                                                                 static_cast<std::uint8_t>(key.wire_type)));
  }
  return {};
}

void put_bytes_field(wire::Output& out, std::uint32_t field, std::span<const std::uint8_t> bytes) {
  wire::put_length_delimited(out, field, bytes);
}

std::size_t bytes_field_len(std::uint32_t field, std::size_t n) {
  return wire::key_len(field) + wire::varint_len(n) + n;
}

}  // namespace

std::vector<std::uint8_t> encode_hash_state(const store::HashState& state) {
  std::size_t size = bytes_field_len(2, state.hash.size());
  if (state.version != 0) size += 1 + wire::varint_len(state.version);
  for (const auto& [k, v] : state.index_value_map) {
    const std::size_t entry = bytes_field_len(1, k.size()) + bytes_field_len(2, v.size());
    size += bytes_field_len(3, entry);
  }
  if (state.mac_mismatch_fatal) size += 2;
  if (state.bootstrapped) size += 2;

  wire::Output out;
  out.reserve(size);
  if (state.version != 0) {
    wire::put_key(out, 1, WireType::kVarint);
    wire::put_varint(out, state.version);
  }
  put_bytes_field(out, 2, state.hash);
  for (const auto& [k, v] : state.index_value_map) {
    const std::size_t entry = bytes_field_len(1, k.size()) + bytes_field_len(2, v.size());
    wire::put_key(out, 3, WireType::kLen);
    wire::put_varint(out, entry);
    wire::put_length_delimited(out, 1, std::string_view(k));
    put_bytes_field(out, 2, v.span());
  }
  if (state.mac_mismatch_fatal) {
    out.push_back(0x20);
    out.push_back(0x01);
  }
  if (state.bootstrapped) {
    out.push_back(0x28);
    out.push_back(0x01);
  }
  return out;
}

StoreResult<store::HashState> decode_hash_state(std::span<const std::uint8_t> blob) {
  store::HashState state;
  Input hash;
  auto read = for_each_field(blob, [&](const wire::Key& key, Input& in) -> std::expected<bool, wire::DecodeError> {
    switch (key.field_number) {
      case 1: {
        if (auto t = expect_type(key, WireType::kVarint); !t) return std::unexpected(t.error());
        auto v = wire::protobuf_decode_varint(in);
        if (!v) return std::unexpected(v.error());
        state.version = *v;
        return true;
      }
      case 2: {
        if (auto t = expect_type(key, WireType::kLen); !t) return std::unexpected(t.error());
        auto bytes = wire::read_length_delimited(in);
        if (!bytes) return std::unexpected(bytes.error());
        hash = *bytes;
        return true;
      }
      case 3: {
        if (auto t = expect_type(key, WireType::kLen); !t) return std::unexpected(t.error());
        auto body = wire::read_message_range(in);
        if (!body) return std::unexpected(body.error());
        Input entry_key, entry_value;
        auto entry = for_each_field(*body, [&](const wire::Key& k, Input& e) -> std::expected<bool, wire::DecodeError> {
          if (k.field_number != 1 && k.field_number != 2) return false;
          if (auto t = expect_type(k, WireType::kLen); !t) return std::unexpected(t.error());
          auto bytes = wire::read_length_delimited(e);
          if (!bytes) return std::unexpected(bytes.error());
          (k.field_number == 1 ? entry_key : entry_value) = *bytes;
          return true;
        });
        if (!entry) return std::unexpected(entry.error());
        if (!wire::is_valid_utf8(entry_key)) return std::unexpected(wire::DecodeError::of(wire::DecodeErrorKind::InvalidUtf8));
        state.index_value_map.insert_or_assign(
            std::string(reinterpret_cast<const char*>(entry_key.data()), entry_key.size()),
            Bytes::copy_from(entry_value));
        return true;
      }
      case 4:
      case 5: {
        if (auto t = expect_type(key, WireType::kVarint); !t) return std::unexpected(t.error());
        auto v = wire::protobuf_decode_varint(in);
        if (!v) return std::unexpected(v.error());
        (key.field_number == 4 ? state.mac_mismatch_fatal : state.bootstrapped) = *v != 0;
        return true;
      }
      default:
        return false;
    }
  });
  if (!read) return std::unexpected(malformed(read.error()));
  if (hash.size() != state.hash.size()) return std::unexpected(wrong_length("hash_state.hash", 128, hash.size()));
  std::copy(hash.begin(), hash.end(), state.hash.begin());
  return state;
}

WipedBuffer encode_app_state_sync_key(const store::AppStateSyncKey& key) {
  const auto key_data = key.key_data.span();
  std::size_t size = bytes_field_len(1, key_data.size());
  if (!key.fingerprint.empty()) size += bytes_field_len(2, key.fingerprint.size());
  const auto timestamp = static_cast<std::uint64_t>(key.timestamp);
  if (timestamp != 0) size += 1 + wire::varint_len(timestamp);
  WipedBuffer out;
  out.bytes.reserve(size);
  put_bytes_field(out.bytes, 1, key_data);
  if (!key.fingerprint.empty()) put_bytes_field(out.bytes, 2, key.fingerprint.span());
  if (timestamp != 0) {
    wire::put_key(out.bytes, 3, WireType::kVarint);
    wire::put_varint(out.bytes, timestamp);
  }
  return out;
}

StoreResult<store::AppStateSyncKey> decode_app_state_sync_key(std::span<const std::uint8_t> blob) {
  store::AppStateSyncKey key;
  Input key_data;
  auto read = for_each_field(blob, [&](const wire::Key& k, Input& in) -> std::expected<bool, wire::DecodeError> {
    if (k.field_number == 1 || k.field_number == 2) {
      if (auto t = expect_type(k, WireType::kLen); !t) return std::unexpected(t.error());
      auto bytes = wire::read_length_delimited(in);
      if (!bytes) return std::unexpected(bytes.error());
      if (k.field_number == 1) {
        key_data = *bytes;
      } else {
        key.fingerprint = Bytes::copy_from(*bytes);
      }
      return true;
    }
    if (k.field_number == 3) {
      if (auto t = expect_type(k, WireType::kVarint); !t) return std::unexpected(t.error());
      auto v = wire::protobuf_decode_varint(in);
      if (!v) return std::unexpected(v.error());
      key.timestamp = static_cast<std::int64_t>(*v);
      return true;
    }
    return false;
  });
  if (!read) return std::unexpected(malformed(read.error()));
  if (key_data.size() != 32) return std::unexpected(wrong_length("app_state_sync_key.key_data", 32, key_data.size()));
  key.key_data = zadazi::crypto::Secret<32>(std::span<const std::uint8_t, 32>(key_data.data(), 32));
  return key;
}

namespace {

std::size_t certificate_len(const store::ServerCertificate& cert) {
  std::size_t size = bytes_field_len(1, cert.key.size());
  if (cert.first != 0) size += 1 + wire::varint_len(cert.first);
  if (cert.second != 0) size += 1 + wire::varint_len(cert.second);
  return size;
}

void put_certificate(wire::Output& out, std::uint32_t field, const store::ServerCertificate& cert) {
  wire::put_key(out, field, WireType::kLen);
  wire::put_varint(out, certificate_len(cert));
  put_bytes_field(out, 1, cert.key);
  if (cert.first != 0) {
    wire::put_key(out, 2, WireType::kVarint);
    wire::put_varint(out, cert.first);
  }
  if (cert.second != 0) {
    wire::put_key(out, 3, WireType::kVarint);
    wire::put_varint(out, cert.second);
  }
}

// One decoded certificate message, its key length not yet checked.
struct RawCertificate {
  Input key;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

std::expected<RawCertificate, wire::DecodeError> read_certificate(Input body) {
  RawCertificate cert;
  auto read = for_each_field(body, [&](const wire::Key& k, Input& in) -> std::expected<bool, wire::DecodeError> {
    if (k.field_number == 1) {
      if (auto t = expect_type(k, WireType::kLen); !t) return std::unexpected(t.error());
      auto bytes = wire::read_length_delimited(in);
      if (!bytes) return std::unexpected(bytes.error());
      cert.key = *bytes;
      return true;
    }
    if (k.field_number == 2 || k.field_number == 3) {
      if (auto t = expect_type(k, WireType::kVarint); !t) return std::unexpected(t.error());
      auto v = wire::protobuf_decode_varint(in);
      if (!v) return std::unexpected(v.error());
      (k.field_number == 2 ? cert.first : cert.second) = *v;
      return true;
    }
    return false;
  });
  if (!read) return std::unexpected(read.error());
  return cert;
}

StoreResult<store::ServerCertificate> parse_noise_cert(const RawCertificate& raw) {
  if (raw.key.size() != 32) return std::unexpected(wrong_length("noise_cert.key", 32, raw.key.size()));
  store::ServerCertificate cert;
  std::copy(raw.key.begin(), raw.key.end(), cert.key.begin());
  cert.first = raw.first;
  cert.second = raw.second;
  return cert;
}

}  // namespace

std::vector<std::uint8_t> encode_server_cert_chain(const store::ServerCertChain& chain) {
  const std::size_t intermediate = certificate_len(chain.intermediate);
  const std::size_t leaf = certificate_len(chain.leaf);
  wire::Output out;
  out.reserve(bytes_field_len(1, intermediate) + bytes_field_len(2, leaf) + (chain.flag ? 2 : 0));
  put_certificate(out, 1, chain.intermediate);
  put_certificate(out, 2, chain.leaf);
  if (chain.flag) {
    out.push_back(0x18);
    out.push_back(0x01);
  }
  return out;
}

StoreResult<store::ServerCertChain> parse_server_cert_chain(std::span<const std::uint8_t> blob) {
  std::optional<RawCertificate> intermediate;
  std::optional<RawCertificate> leaf;
  bool flag = false;
  auto read = for_each_field(blob, [&](const wire::Key& k, Input& in) -> std::expected<bool, wire::DecodeError> {
    if (k.field_number == 1 || k.field_number == 2) {
      if (auto t = expect_type(k, WireType::kLen); !t) return std::unexpected(t.error());
      auto body = wire::read_message_range(in);
      if (!body) return std::unexpected(body.error());
      auto cert = read_certificate(*body);
      if (!cert) return std::unexpected(cert.error());
      (k.field_number == 1 ? intermediate : leaf) = *cert;
      return true;
    }
    if (k.field_number == 3) {
      if (auto t = expect_type(k, WireType::kVarint); !t) return std::unexpected(t.error());
      auto v = wire::protobuf_decode_varint(in);
      if (!v) return std::unexpected(v.error());
      flag = *v != 0;
      return true;
    }
    return false;
  });
  if (!read) return std::unexpected(malformed(read.error()));
  if (!intermediate) {
    return std::unexpected(store::StoreError::serialization(store::text_cause("server_cert_chain.intermediate missing")));
  }
  if (!leaf) return std::unexpected(store::StoreError::serialization(store::text_cause("server_cert_chain.leaf missing")));
  auto first = parse_noise_cert(*intermediate);
  if (!first) return std::unexpected(std::move(first).error());
  auto second = parse_noise_cert(*leaf);
  if (!second) return std::unexpected(std::move(second).error());
  return store::ServerCertChain{*first, *second, flag};
}

std::expected<void, std::string> check_protobuf_message(std::span<const std::uint8_t> blob) {
  auto read = for_each_field(blob, [](const wire::Key&, Input&) -> std::expected<bool, wire::DecodeError> {
    return false;
  });
  if (!read) return std::unexpected(read.error().message());
  return {};
}

SqlResult<std::vector<std::string>> read_address_rows(sql::Statement& stmt) {
  return stmt.collect([](const sql::Row& row) { return row.text(std::string_view("address")); });
}

SqlResult<Unit> upsert_app_state_version_row(sql::Connection& c, std::string_view name,
                                             std::span<const std::uint8_t> state, std::int32_t device) {
  return unit_of(execute_cached(
      c,
      "INSERT INTO app_state_versions (name, state_data, device_id) VALUES (?, ?, ?) "
      "ON CONFLICT (name, device_id) DO UPDATE SET state_data = excluded.state_data",
      [&](sql::Statement& s) { s.bind_text(name).bind_blob(state).bind_i32(device); }));
}

SqlResult<Unit> insert_mutation_macs_chunked(sql::Connection& c, std::string_view name, std::int64_t version,
                                             std::span<const store::MutationMac> macs, std::int32_t device) {
  return sql::for_each_chunk(macs, kMacInsertChunk, [&](std::span<const store::MutationMac> chunk) -> SqlResult<Unit> {
    const std::string text =
        "INSERT INTO app_state_mutation_macs (name, version, index_mac, value_mac, device_id) VALUES " +
        sql::values_rows(chunk.size(), 5) +
        " ON CONFLICT (name, index_mac, device_id) DO UPDATE SET version = excluded.version, "
        "value_mac = excluded.value_mac";
    return unit_of(execute_once(c, text, [&](sql::Statement& s) {
      for (const auto& mac : chunk) {
        s.bind_text(name).bind_i64(version).bind_blob(mac.index_mac).bind_blob(mac.value_mac).bind_i32(device);
      }
    }));
  });
}

SqlResult<std::optional<Bytes>> read_blob_by_text(sql::Connection& c, std::string_view text, std::string_view key,
                                                  std::int32_t device) {
  return first_cached(
      c, text, [&](sql::Statement& s) { s.bind_text(key).bind_i32(device); },
      [](const sql::Row& r) { return read_bytes(r, 0); });
}

SqlResult<Unit> execute_by_text(sql::Connection& c, std::string_view text, std::string_view key, std::int32_t device) {
  return unit_of(execute_cached(c, text, [&](sql::Statement& s) { s.bind_text(key).bind_i32(device); }));
}

SqlResult<Unit> delete_texts_chunked(sql::Connection& c, std::string_view table, std::string_view column,
                                     std::span<const SharedText> keys, std::int32_t device, std::size_t chunk_size) {
  return sql::for_each_chunk(keys, chunk_size, [&](std::span<const SharedText> chunk) -> SqlResult<Unit> {
    const std::string text =
        fmt::format("DELETE FROM {} WHERE device_id = ? AND {}", table, sql::in_list(column, chunk.size()));
    return unit_of(execute_once(c, text, [&](sql::Statement& s) {
      s.bind_i32(device);
      for (const auto& key : chunk) s.bind_text(*key);
    }));
  });
}

SqlResult<Unit> delete_mutation_macs_chunked(sql::Connection& c, std::string_view name,
                                             std::span<const Bytes> index_macs, std::int32_t device) {
  return sql::for_each_chunk(index_macs, kMacDeleteChunk, [&](std::span<const Bytes> chunk) -> SqlResult<Unit> {
    const std::string text = "DELETE FROM app_state_mutation_macs WHERE name = ? AND " +
                             sql::in_list("index_mac", chunk.size()) + " AND device_id = ?";
    return unit_of(execute_once(c, text, [&](sql::Statement& s) {
      s.bind_text(name);
      for (const auto& mac : chunk) s.bind_blob(mac);
      s.bind_i32(device);
    }));
  });
}

}  // namespace orvalis::sqlite_storage_internal
