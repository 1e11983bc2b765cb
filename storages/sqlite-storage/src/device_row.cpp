// DeviceBackend, slots 0 to 4: the account's device row written whole, read back with every key and stored
// record checked, created with a fresh identity, and tested for.
#include <message_schema/device_identity.schema.h>
#include <message_schema/runtime.h>

#include <array>
#include <limits>

#include "internal/json_columns.h"
#include "internal/operations.h"
#include "internal/row_codecs.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "orvalis/store/mobile_session.h"
#include "zadazi/store/status_privacy.h"

namespace orvalis::sqlite_storage_internal {
namespace {

using store::Device;

constexpr std::int64_t kBindingBytesMax = 1048576;

// Write order: the order of the create and save statements.
constexpr std::array<std::string_view, 30> kWriteColumns = {
    "id",
    "lid",
    "pn",
    "registration_id",
    "noise_key",
    "identity_key",
    "signed_pre_key",
    "signed_pre_key_id",
    "signed_pre_key_signature",
    "adv_secret_key",
    "account",
    "push_name",
    "app_version_primary",
    "app_version_secondary",
    "app_version_tertiary",
    "app_version_last_fetched_ms",
    "edge_routing_info",
    "props_hash",
    "next_pre_key_id",
    "first_unupload_pre_key_id",
    "server_has_prekeys",
    "nct_salt",
    "mobile_session_binding",
    "status_privacy",
    "server_cert_chain",
    "login_counter",
    "lid_migrated",
    "last_signed_pre_key_rotation_ms",
    "read_receipts_disabled",
    "server_client_expiration",
};

// Read order: the table's declaration order, the binding last through its size guard.
constexpr std::array<std::string_view, 29> kReadColumns = {
    "id",
    "lid",
    "pn",
    "registration_id",
    "noise_key",
    "identity_key",
    "signed_pre_key",
    "signed_pre_key_id",
    "signed_pre_key_signature",
    "adv_secret_key",
    "account",
    "push_name",
    "app_version_primary",
    "app_version_secondary",
    "app_version_tertiary",
    "app_version_last_fetched_ms",
    "edge_routing_info",
    "props_hash",
    "next_pre_key_id",
    "nct_salt",
    "server_has_prekeys",
    "server_cert_chain",
    "login_counter",
    "first_unupload_pre_key_id",
    "lid_migrated",
    "last_signed_pre_key_rotation_ms",
    "read_receipts_disabled",
    "server_client_expiration",
    "status_privacy",
};

std::string insert_text() {
  std::string text = R"(INSERT INTO "device" ()";
  for (std::size_t i = 0; i < kWriteColumns.size(); ++i) {
    if (i != 0) text += ", ";
    text += '"';
    text += kWriteColumns[i];
    text += '"';
  }
  text += ") VALUES (";
  for (std::size_t i = 0; i < kWriteColumns.size(); ++i) text += i == 0 ? "?" : ", ?";
  text += ")";
  return text;
}

const std::string& create_statement() {
  static const std::string text = insert_text();
  return text;
}

const std::string& save_statement() {
  static const std::string text = [] {
    std::string t = insert_text() + R"( ON CONFLICT ("id") DO UPDATE SET )";
    for (std::size_t i = 1; i < kWriteColumns.size(); ++i) {
      if (i != 1) t += ", ";
      t += '"';
      t += kWriteColumns[i];
      t += R"(" = excluded.")";
      t += kWriteColumns[i];
      t += '"';
    }
    return t;
  }();
  return text;
}

const std::string& load_statement() {
  static const std::string text = [] {
    std::string t = "SELECT ";
    for (std::size_t i = 0; i < kReadColumns.size(); ++i) {
      if (i != 0) t += ", ";
      t += R"("device".")";
      t += kReadColumns[i];
      t += '"';
    }
    t += ", CASE WHEN mobile_session_binding IS NULL THEN NULL WHEN typeof(mobile_session_binding) = 'blob' THEN "
         "CASE WHEN length(mobile_session_binding) <= ? THEN mobile_session_binding ELSE 0 END ELSE 0 END";
    t += R"( FROM "device" WHERE ("device"."id" = ?) LIMIT ?)";
    return t;
  }();
  return text;
}

// The 30 values of a save or create, made once and bound by every attempt. Key material wipes itself.
struct DeviceRowValues {
  std::int32_t id = 0;
  std::string lid;
  std::string pn;
  std::int32_t registration_id = 0;
  WipedBuffer noise_key;
  WipedBuffer identity_key;
  WipedBuffer signed_pre_key;
  std::int32_t signed_pre_key_id = 0;
  std::array<std::uint8_t, 64> signed_pre_key_signature{};
  WipedBuffer adv_secret_key;
  std::optional<Bytes> account;
  std::string push_name;
  std::int32_t app_version_primary = 0;
  std::int32_t app_version_secondary = 0;
  std::int64_t app_version_tertiary = 0;
  std::int64_t app_version_last_fetched_ms = 0;
  std::optional<Bytes> edge_routing_info;
  std::optional<std::string> props_hash;
  std::int32_t next_pre_key_id = 0;
  std::int32_t first_unupload_pre_key_id = 0;
  bool server_has_prekeys = false;
  std::optional<Bytes> nct_salt;
  std::optional<WipedBuffer> mobile_session_binding;
  std::optional<Bytes> status_privacy;
  std::optional<std::vector<std::uint8_t>> server_cert_chain;
  std::int32_t login_counter = 0;
  bool lid_migrated = false;
  std::int64_t last_signed_pre_key_rotation_ms = 0;
  bool read_receipts_disabled = false;
  std::optional<std::string> server_client_expiration;
};

WipedBuffer key_pair_blob(const store::KeyPair& pair) {
  WipedBuffer out;
  out.bytes.reserve(64);
  out.bytes.insert(out.bytes.end(), pair.private_key.data(), pair.private_key.data() + 32);
  out.bytes.insert(out.bytes.end(), pair.public_key.begin(), pair.public_key.end());
  return out;
}

std::int32_t bits32(std::uint32_t v) { return static_cast<std::int32_t>(v); }

DeviceRowValues row_values(const Device& d, std::int32_t device_id) {
  DeviceRowValues v;
  v.id = device_id;
  if (d.lid) v.lid = d.lid->to_string();
  if (d.pn) v.pn = d.pn->to_string();
  v.registration_id = bits32(d.registration_id);
  v.noise_key = key_pair_blob(d.noise_key);
  v.identity_key = key_pair_blob(d.identity_key);
  v.signed_pre_key = key_pair_blob(d.signed_pre_key);
  v.signed_pre_key_id = bits32(d.signed_pre_key_id);
  v.signed_pre_key_signature = d.signed_pre_key_signature;
  v.adv_secret_key = WipedBuffer(std::vector<std::uint8_t>(d.adv_secret_key.data(), d.adv_secret_key.data() + 32));
  v.account = d.account;
  v.push_name = d.push_name;
  v.app_version_primary = bits32(d.app_version_primary);
  v.app_version_secondary = bits32(d.app_version_secondary);
  v.app_version_tertiary = d.app_version_tertiary;
  v.app_version_last_fetched_ms = d.app_version_last_fetched_ms;
  v.edge_routing_info = d.edge_routing_info;
  v.props_hash = d.props_hash;
  v.next_pre_key_id = bits32(d.next_pre_key_id);
  v.first_unupload_pre_key_id = bits32(d.first_unupload_pre_key_id);
  v.server_has_prekeys = d.server_has_prekeys;
  v.nct_salt = d.nct_salt;
  if (d.mobile_session_binding) v.mobile_session_binding = encode_binding_wire(*d.mobile_session_binding);
  v.status_privacy = d.status_privacy;
  if (d.server_cert_chain) v.server_cert_chain = encode_server_cert_chain(*d.server_cert_chain);
  v.login_counter = bits32(d.login_counter);
  v.lid_migrated = d.lid_migrated;
  v.last_signed_pre_key_rotation_ms = d.last_signed_pre_key_rotation_ms;
  v.read_receipts_disabled = d.read_receipts_disabled;
  if (d.server_client_expiration)
    v.server_client_expiration = encode_server_client_expiration(*d.server_client_expiration);
  return v;
}

void bind_opt_bytes(sql::Statement& s, const std::optional<Bytes>& b) {
  if (b) {
    s.bind_blob(b->span());
  } else {
    s.bind_null();
  }
}

void bind_row(sql::Statement& s, const DeviceRowValues& v) {
  s.bind_i32(v.id)
      .bind_text(v.lid)
      .bind_text(v.pn)
      .bind_i32(v.registration_id)
      .bind_blob(v.noise_key.bytes)
      .bind_blob(v.identity_key.bytes)
      .bind_blob(v.signed_pre_key.bytes)
      .bind_i32(v.signed_pre_key_id)
      .bind_blob(v.signed_pre_key_signature)
      .bind_blob(v.adv_secret_key.bytes);
  bind_opt_bytes(s, v.account);
  s.bind_text(v.push_name)
      .bind_i32(v.app_version_primary)
      .bind_i32(v.app_version_secondary)
      .bind_i64(v.app_version_tertiary)
      .bind_i64(v.app_version_last_fetched_ms);
  bind_opt_bytes(s, v.edge_routing_info);
  s.bind_opt_text(v.props_hash)
      .bind_i32(v.next_pre_key_id)
      .bind_i32(v.first_unupload_pre_key_id)
      .bind_bool(v.server_has_prekeys);
  bind_opt_bytes(s, v.nct_salt);
  if (v.mobile_session_binding) {
    s.bind_blob(v.mobile_session_binding->bytes);
  } else {
    s.bind_null();
  }
  bind_opt_bytes(s, v.status_privacy);
  s.bind_opt_blob(v.server_cert_chain)
      .bind_i32(v.login_counter)
      .bind_bool(v.lid_migrated)
      .bind_i64(v.last_signed_pre_key_rotation_ms)
      .bind_bool(v.read_receipts_disabled)
      .bind_opt_text(v.server_client_expiration);
}

// The row as read, before its checks. Key material wipes itself.
struct DeviceRow {
  std::string lid;
  std::string pn;
  std::uint32_t registration_id = 0;
  WipedBuffer noise_key;
  WipedBuffer identity_key;
  WipedBuffer signed_pre_key;
  std::uint32_t signed_pre_key_id = 0;
  std::vector<std::uint8_t> signed_pre_key_signature;
  WipedBuffer adv_secret_key;
  std::optional<std::vector<std::uint8_t>> account;
  std::string push_name;
  std::uint32_t app_version_primary = 0;
  std::uint32_t app_version_secondary = 0;
  std::int64_t app_version_tertiary = 0;
  std::int64_t app_version_last_fetched_ms = 0;
  std::optional<std::vector<std::uint8_t>> edge_routing_info;
  std::optional<std::string> props_hash;
  std::uint32_t next_pre_key_id = 0;
  std::optional<std::vector<std::uint8_t>> nct_salt;
  bool server_has_prekeys = false;
  std::optional<std::vector<std::uint8_t>> server_cert_chain;
  std::uint32_t login_counter = 0;
  std::uint32_t first_unupload_pre_key_id = 0;
  bool lid_migrated = false;
  std::int64_t last_signed_pre_key_rotation_ms = 0;
  bool read_receipts_disabled = false;
  std::optional<std::string> server_client_expiration;
  std::optional<std::vector<std::uint8_t>> status_privacy;
  sql::BoundedBlob::State binding_state = sql::BoundedBlob::State::Absent;
  WipedBuffer binding;
};

// Reads column `col` with `read` into `out`; the first failure is kept in `failed`.
class ColumnReader {
 public:
  explicit ColumnReader(const sql::Row& row) : row_(row) {}
  template <typename T, typename Read>
  void take(T& out, Read read) {
    if (failed_) return;
    auto value = read(row_, col_++);
    if (!value) {
      failed_ = std::move(value).error();
      return;
    }
    out = std::move(*value);
  }
  void u32(std::uint32_t& out) {
    std::int32_t v = 0;
    take(v, [](const sql::Row& r, int c) { return r.i32(c); });
    out = static_cast<std::uint32_t>(v);
  }
  void secret(WipedBuffer& out) {
    if (failed_) return;
    auto value = row_.blob(col_++);
    if (!value) {
      failed_ = std::move(value).error();
      return;
    }
    out = WipedBuffer(std::move(*value));
  }
  [[nodiscard]] std::optional<sql::Error>& failed() { return failed_; }
  [[nodiscard]] int column() const { return col_; }

 private:
  const sql::Row& row_;
  int col_ = 0;
  std::optional<sql::Error> failed_;
};

SqlResult<DeviceRow> read_device_row(const sql::Row& row) {
  DeviceRow d;
  ColumnReader r(row);
  const auto text = [](const sql::Row& x, int c) { return x.text(c); };
  const auto opt_text = [](const sql::Row& x, int c) { return x.opt_text(c); };
  const auto blob = [](const sql::Row& x, int c) { return x.blob(c); };
  const auto opt_blob = [](const sql::Row& x, int c) { return x.opt_blob(c); };
  const auto i64 = [](const sql::Row& x, int c) { return x.i64(c); };
  const auto boolean = [](const sql::Row& x, int c) { return x.boolean(c); };
  std::int32_t id = 0;
  r.take(id, [](const sql::Row& x, int c) { return x.i32(c); });
  r.take(d.lid, text);
  r.take(d.pn, text);
  r.u32(d.registration_id);
  r.secret(d.noise_key);
  r.secret(d.identity_key);
  r.secret(d.signed_pre_key);
  r.u32(d.signed_pre_key_id);
  r.take(d.signed_pre_key_signature, blob);
  r.secret(d.adv_secret_key);
  r.take(d.account, opt_blob);
  r.take(d.push_name, text);
  r.u32(d.app_version_primary);
  r.u32(d.app_version_secondary);
  r.take(d.app_version_tertiary, i64);
  r.take(d.app_version_last_fetched_ms, i64);
  r.take(d.edge_routing_info, opt_blob);
  r.take(d.props_hash, opt_text);
  r.u32(d.next_pre_key_id);
  r.take(d.nct_salt, opt_blob);
  r.take(d.server_has_prekeys, boolean);
  r.take(d.server_cert_chain, opt_blob);
  r.u32(d.login_counter);
  r.u32(d.first_unupload_pre_key_id);
  r.take(d.lid_migrated, boolean);
  r.take(d.last_signed_pre_key_rotation_ms, i64);
  r.take(d.read_receipts_disabled, boolean);
  r.take(d.server_client_expiration, opt_text);
  r.take(d.status_privacy, opt_blob);
  if (r.failed()) return std::unexpected(std::move(*r.failed()));
  auto guard = row.bounded_blob(r.column(), static_cast<std::size_t>(kBindingBytesMax));
  if (!guard) return std::unexpected(std::move(guard).error());
  d.binding_state = guard->state;
  d.binding = WipedBuffer(std::move(guard->bytes));
  return d;
}

std::optional<zadazi::binary::Jid> address_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto jid = zadazi::binary::parse_jid(text);
  if (!jid) return std::nullopt;
  return std::move(*jid);
}

StoreResult<store::KeyPair> key_pair_of(const WipedBuffer& blob) {
  if (blob.bytes.size() != 64) {
    return std::unexpected(
        store::StoreError::validation("Invalid KeyPair length: " + std::to_string(blob.bytes.size())));
  }
  store::KeyPair pair;
  pair.private_key = zadazi::crypto::Secret<32>(std::span<const std::uint8_t, 32>(blob.bytes.data(), 32));
  std::copy(blob.bytes.begin() + 32, blob.bytes.end(), pair.public_key.begin());
  return pair;
}

std::optional<Bytes> bytes_of(std::optional<std::vector<std::uint8_t>>& v) {
  if (!v) return std::nullopt;
  return Bytes::from_vector(std::move(*v));
}

StoreResult<Device> device_from_row(DeviceRow& row, std::int32_t device_id) {
  using store::StoreError;
  if (row.binding_state == sql::BoundedBlob::State::Oversized) {
    return std::unexpected(StoreError::validation("oversized mobile session binding"));
  }
  Device d;
  d.lid = address_of(row.lid);
  d.pn = address_of(row.pn);
  auto noise = key_pair_of(row.noise_key);
  if (!noise) return std::unexpected(std::move(noise).error());
  auto identity = key_pair_of(row.identity_key);
  if (!identity) return std::unexpected(std::move(identity).error());
  auto signed_pre_key = key_pair_of(row.signed_pre_key);
  if (!signed_pre_key) return std::unexpected(std::move(signed_pre_key).error());
  d.noise_key = std::move(*noise);
  d.identity_key = std::move(*identity);
  d.signed_pre_key = std::move(*signed_pre_key);
  if (row.signed_pre_key_signature.size() != 64) {
    return std::unexpected(StoreError::validation("Invalid signed_pre_key_signature length"));
  }
  std::copy(row.signed_pre_key_signature.begin(), row.signed_pre_key_signature.end(),
            d.signed_pre_key_signature.begin());
  if (row.adv_secret_key.bytes.size() != 32) {
    return std::unexpected(StoreError::validation("Invalid adv_secret_key length"));
  }
  d.adv_secret_key = zadazi::crypto::Secret<32>(std::span<const std::uint8_t, 32>(row.adv_secret_key.bytes.data(), 32));
  if (row.account) {
    auto decoded = message_schema::decode<message_schema::ADVSignedDeviceIdentity>(*row.account);
    if (!decoded) return std::unexpected(StoreError::serialization(store::text_cause(decoded.error().message())));
    d.account = bytes_of(row.account);
  }
  if (row.binding_state == sql::BoundedBlob::State::Present) {
    auto parsed = decode_binding_wire(row.binding.bytes);
    if (!parsed) return std::unexpected(StoreError::validation("invalid persisted mobile session binding"));
    auto checked = validate_mobile_session_binding(std::move(*parsed));
    if (!checked) return std::unexpected(StoreError::validation("invalid persisted mobile session binding"));
    d.mobile_session_binding = std::make_shared<const store::MobileSessionBinding>(std::move(*checked));
  }
  if (row.status_privacy) {
    if (auto valid = zadazi::store::decode_status_privacy(*row.status_privacy); !valid) {
      platform::log::warn(kStoreTarget,
                          "device {} status_privacy blob ({} bytes) failed to decode: {}; treating audience as unknown",
                          device_id, row.status_privacy->size(), valid.error().message());
    } else {
      d.status_privacy = bytes_of(row.status_privacy);
    }
  }
  if (row.server_cert_chain) {
    auto chain = parse_server_cert_chain(*row.server_cert_chain);
    if (!chain) {
      platform::log::warn(kStoreTarget,
                          "device {} server_cert_chain blob ({} bytes) failed to decode: {}; dropping cache, next "
                          "connect will use XX",
                          device_id, row.server_cert_chain->size(), store::error_chain(chain.error()));
    } else {
      d.server_cert_chain = *chain;
    }
  }
  if (row.server_client_expiration)
    d.server_client_expiration = decode_server_client_expiration(*row.server_client_expiration);
  d.registration_id = row.registration_id;
  d.signed_pre_key_id = row.signed_pre_key_id;
  d.push_name = std::move(row.push_name);
  d.app_version_primary = row.app_version_primary;
  d.app_version_secondary = row.app_version_secondary;
  d.app_version_tertiary =
      (row.app_version_tertiary < 0 || row.app_version_tertiary > std::numeric_limits<std::uint32_t>::max())
          ? 0
          : static_cast<std::uint32_t>(row.app_version_tertiary);
  d.app_version_last_fetched_ms = row.app_version_last_fetched_ms;
  d.edge_routing_info = bytes_of(row.edge_routing_info);
  d.props_hash = std::move(row.props_hash);
  d.next_pre_key_id = row.next_pre_key_id;
  d.nct_salt = bytes_of(row.nct_salt);
  d.server_has_prekeys = row.server_has_prekeys;
  d.login_counter = row.login_counter;
  d.first_unupload_pre_key_id = row.first_unupload_pre_key_id;
  d.lid_migrated = row.lid_migrated;
  d.last_signed_pre_key_rotation_ms = row.last_signed_pre_key_rotation_ms;
  d.read_receipts_disabled = row.read_receipts_disabled;
  return d;
}

// A fresh record as the create statement writes it: no addresses, counters and flags at zero, none of the
// optional records.
DeviceRowValues create_values(const Device& fresh, std::int32_t device_id) {
  Device d;
  d.registration_id = fresh.registration_id;
  d.noise_key = fresh.noise_key;
  d.identity_key = fresh.identity_key;
  d.signed_pre_key = fresh.signed_pre_key;
  d.signed_pre_key_id = fresh.signed_pre_key_id;
  d.signed_pre_key_signature = fresh.signed_pre_key_signature;
  d.adv_secret_key = fresh.adv_secret_key;
  d.push_name = fresh.push_name;
  d.app_version_primary = fresh.app_version_primary;
  d.app_version_secondary = fresh.app_version_secondary;
  d.app_version_tertiary = fresh.app_version_tertiary;
  d.app_version_last_fetched_ms = fresh.app_version_last_fetched_ms;
  d.next_pre_key_id = fresh.next_pre_key_id;
  d.server_has_prekeys = fresh.server_has_prekeys;
  d.last_signed_pre_key_rotation_ms = fresh.last_signed_pre_key_rotation_ms;
  return row_values(d, device_id);
}

}  // namespace
}  // namespace orvalis::sqlite_storage_internal

namespace orvalis::sqlite_storage {

using namespace sqlite_storage_internal;  // NOLINT: the store's own internals
using store::StoreTask;

StoreTask<void> SqliteStore::save_device_data(const store::Device& device) const {
  if (device.mobile_session_binding) {
    auto fits = store::validate_mobile_session(device, *device.mobile_session_binding, device.pn, device.lid);
    if (!fits) co_return std::unexpected(std::move(fits).error());
  }
  auto values = std::make_shared<const DeviceRowValues>(row_values(device, device_id_));
  auto factory = labelled_statement([values](sql::Connection& c) {
    return unit_of(execute_cached(c, save_statement(), [&](sql::Statement& s) { bind_row(s, *values); }));
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "save_device_data", std::move(factory), Durability::Full));
}

StoreTask<std::optional<store::Device>> SqliteStore::load_device_data() const {
  ConnJob<std::optional<store::Device>> job =
      [device = device_id_](sql::Connection& c) -> Outcome<std::optional<store::Device>> {
    auto stmt = c.cached(load_statement());
    if (!stmt) return std::unexpected(database_error(std::move(stmt).error()));
    (*stmt)->bind_i64(kBindingBytesMax).bind_i32(device).bind_i64(1);
    auto found = (*stmt)->step();
    if (!found) return std::unexpected(database_error(std::move(found).error()));
    if (!*found) return std::optional<store::Device>();
    auto row = read_device_row((*stmt)->row());
    if (!row) return std::unexpected(database_error(std::move(row).error()));
    auto loaded = device_from_row(*row, device);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    return std::optional<store::Device>(std::move(*loaded));
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<bool> SqliteStore::device_exists() const {
  ConnJob<bool> job = [device = device_id_](sql::Connection& c) -> Outcome<bool> {
    auto count = first_cached(
        c, R"(SELECT COUNT(*) FROM "device" WHERE ("device"."id" = ?))", [&](sql::Statement& s) { s.bind_i32(device); },
        [](const sql::Row& r) { return r.i64(0); });
    if (!count) return std::unexpected(database_error(std::move(count).error()));
    if (!*count) return std::unexpected(store::StoreError::database(store::text_cause("the row count gave no row")));
    return **count > 0;
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<std::int32_t> SqliteStore::create_new_device(const store::Device& fresh) const {
  auto values = std::make_shared<const DeviceRowValues>(create_values(fresh, device_id_));
  auto factory = [values] {
    return AttemptJob<std::int32_t>([values](sql::Connection& c) -> std::expected<std::int32_t, Failure> {
      auto inserted = execute_cached(c, create_statement(), [&](sql::Statement& s) { bind_row(s, *values); });
      if (!inserted) return std::unexpected(Failure(std::move(inserted).error()));
      return values->id;
    });
  };
  co_return co_await write_labeled<std::int32_t>(shared_, "create_new_device", std::move(factory), Durability::Full);
}

}  // namespace orvalis::sqlite_storage
