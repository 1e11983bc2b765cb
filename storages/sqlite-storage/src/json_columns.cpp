#include "internal/json_columns.h"

#include <zadazi/crypto/secret.h>

#include <algorithm>
#include <limits>

#include "orvalis/store/mobile_session.h"

namespace orvalis::sqlite_storage_internal {
namespace {

using zadazi::json::Error;
using zadazi::json::ErrorKind;
using zadazi::json::Kind;
using zadazi::json::Reader;
using zadazi::json::Result;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

template <typename T>
std::unexpected<Error> fail(const Result<T>& r) {
  return std::unexpected(r.error());
}

void append_number(std::string& out, std::uint64_t v) { out += std::to_string(v); }

void append_key(std::string& out, std::string_view key) {
  zadazi::json::append_string(out, key);
  out.push_back(':');
}

// ---- device list ----

Result<std::optional<std::uint32_t>> read_key_index(Reader& r) {
  auto is_null = r.take_null();
  if (!is_null) return fail(is_null);
  if (*is_null) return std::optional<std::uint32_t>();
  auto v = r.unsigned_integer(kU32Max);
  if (!v) return fail(v);
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

Result<std::uint16_t> read_device_id(Reader& r) {
  auto v = r.unsigned_integer(std::numeric_limits<std::uint16_t>::max());
  if (!v) return fail(v);
  return static_cast<std::uint16_t>(*v);
}

Result<store::DeviceInfo> read_device(Reader& r) {
  auto kind = r.peek();
  if (!kind) return fail(kind);
  store::DeviceInfo device;
  if (*kind == Kind::Array) {
    std::size_t count = 0;
    auto read = r.for_each_element(3, [&](std::size_t index, Reader& e) -> Result<void> {
      count = index + 1;
      if (index == 0) {
        auto id = read_device_id(e);
        if (!id) return fail(id);
        device.device_id = *id;
      } else if (index == 1) {
        auto key_index = read_key_index(e);
        if (!key_index) return fail(key_index);
        device.key_index = *key_index;
      } else {
        auto hosted = e.boolean();
        if (!hosted) return fail(hosted);
        device.is_hosted = *hosted;
      }
      return {};
    });
    if (!read) return std::unexpected(read.error());
    if (count < 2) return std::unexpected(r.error(ErrorKind::Invalid, "a device entry holds two or three values"));
    return device;
  }
  if (*kind != Kind::Object) {
    return std::unexpected(r.error(ErrorKind::UnexpectedType, "expected a device entry (object or array)"));
  }
  bool have_id = false;
  auto read = r.for_each_member([&](std::string_view key, Reader& m) -> Result<void> {
    if (key == "device_id") {
      auto id = read_device_id(m);
      if (!id) return fail(id);
      device.device_id = *id;
      have_id = true;
      return {};
    }
    if (key == "key_index") {
      auto key_index = read_key_index(m);
      if (!key_index) return fail(key_index);
      device.key_index = *key_index;
      return {};
    }
    if (key == "is_hosted") {
      auto hosted = m.boolean();
      if (!hosted) return fail(hosted);
      device.is_hosted = *hosted;
      return {};
    }
    return m.skip();
  });
  if (!read) return std::unexpected(read.error());
  if (!have_id) return std::unexpected(r.error(ErrorKind::MissingKey, "missing key \"device_id\""));
  return device;
}

// ---- the mobile session binding ----

// Collects credential bytes; every buffer it lets go of is wiped first, including the smaller ones left
// behind when it grows.
class CredentialSink {
 public:
  CredentialSink() = default;
  CredentialSink(const CredentialSink&) = delete;
  CredentialSink& operator=(const CredentialSink&) = delete;
  ~CredentialSink() { zadazi::crypto::secure_wipe(bytes_); }

  void push(std::uint8_t b) {
    if (bytes_.size() == bytes_.capacity()) {
      std::vector<std::uint8_t> bigger;
      bigger.reserve(std::max<std::size_t>(64, bytes_.capacity() * 2));
      bigger.assign(bytes_.begin(), bytes_.end());
      zadazi::crypto::secure_wipe(bytes_);
      bytes_ = std::move(bigger);
    }
    bytes_.push_back(b);
  }
  [[nodiscard]] store::SecretBytes take() {
    store::SecretBytes out(std::move(bytes_));
    bytes_.clear();
    return out;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

Result<store::SecretBytes> read_credential(Reader& r) {
  auto kind = r.peek();
  if (!kind) return fail(kind);
  if (*kind != Kind::Array) {
    return std::unexpected(r.error(ErrorKind::UnexpectedType, "expected at most 65536 credential bytes"));
  }
  CredentialSink sink;
  const std::size_t at = r.offset();
  auto read = r.for_each_element(store::kCredentialBytesMax, [&](std::size_t, Reader& e) -> Result<void> {
    auto b = e.unsigned_integer(255);
    if (!b) return fail(b);
    sink.push(static_cast<std::uint8_t>(*b));
    return {};
  });
  if (!read) {
    if (read.error().kind() == ErrorKind::TooLong) {
      return std::unexpected(Error(ErrorKind::TooLong, at, "mobile binding field exceeds limit"));
    }
    return std::unexpected(read.error());
  }
  return sink.take();
}

Result<std::optional<store::SecretBytes>> read_optional_credential(Reader& r) {
  auto is_null = r.take_null();
  if (!is_null) return fail(is_null);
  if (*is_null) return std::optional<store::SecretBytes>();
  auto bytes = read_credential(r);
  if (!bytes) return fail(bytes);
  return std::optional<store::SecretBytes>(std::move(*bytes));
}

Result<std::array<std::uint8_t, 32>> read_hash(Reader& r) {
  std::array<std::uint8_t, 32> out{};
  std::size_t count = 0;
  auto read = r.for_each_element(32, [&](std::size_t index, Reader& e) -> Result<void> {
    auto b = e.unsigned_integer(255);
    if (!b) return fail(b);
    out[index] = static_cast<std::uint8_t>(*b);
    count = index + 1;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  if (count != 32) return std::unexpected(r.error(ErrorKind::Invalid, "expected exactly 32 bytes"));
  return out;
}

constexpr std::array<std::string_view, 4> kPlatformNames = {"android", "android_business", "ios", "ios_business"};

Result<store::BindingPlatform> read_platform(Reader& r) {
  auto text = r.string();
  if (!text) return fail(text);
  for (std::size_t i = 0; i < kPlatformNames.size(); ++i) {
    if (*text == kPlatformNames[i]) return static_cast<store::BindingPlatform>(i);
  }
  return std::unexpected(r.error(ErrorKind::Invalid, "unknown platform"));
}

Result<store::BindingRole> read_role(Reader& r) {
  auto text = r.string();
  if (!text) return fail(text);
  if (*text != "primary") return std::unexpected(r.error(ErrorKind::Invalid, "unknown role"));
  return store::BindingRole::Primary;
}

constexpr std::array<std::string_view, 8> kBindingFields = {
    "schema_version", "environment_hash",     "identity_hash",           "platform",
    "role",           "registration_context", "registration_checkpoint", "primary_state"};

// Reads field `index` (the order of kBindingFields) into `b`.
Result<void> read_binding_field(std::size_t index, Reader& r, store::MobileSessionBinding& b) {
  switch (index) {
    case 0: {
      auto v = r.unsigned_integer(kU32Max);
      if (!v) return fail(v);
      b.schema_version = static_cast<std::uint32_t>(*v);
      return {};
    }
    case 1:
    case 2: {
      auto hash = read_hash(r);
      if (!hash) return fail(hash);
      (index == 1 ? b.environment_hash : b.identity_hash) = *hash;
      return {};
    }
    case 3: {
      auto platform = read_platform(r);
      if (!platform) return fail(platform);
      b.platform = *platform;
      return {};
    }
    case 4: {
      auto role = read_role(r);
      if (!role) return fail(role);
      b.role = *role;
      return {};
    }
    case 5: {
      auto bytes = read_credential(r);
      if (!bytes) return fail(bytes);
      b.registration_context = std::move(*bytes);
      return {};
    }
    default: {
      auto bytes = read_optional_credential(r);
      if (!bytes) return fail(bytes);
      (index == 6 ? b.registration_checkpoint : b.primary_state) = std::move(*bytes);
      return {};
    }
  }
}

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_number(out, bytes[i]);
  }
  out.push_back(']');
}

// A string that wipes itself: the binding's text passes through one.
struct WipedString {
  std::string text;
  WipedString() = default;
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { zadazi::crypto::secure_wipe(text.data(), text.size()); }
};

}  // namespace

std::string encode_device_list_json(std::span<const store::DeviceInfo> devices) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('{');
    append_key(out, "device_id");
    append_number(out, devices[i].device_id);
    out.push_back(',');
    append_key(out, "key_index");
    if (devices[i].key_index) {
      append_number(out, *devices[i].key_index);
    } else {
      out += "null";
    }
    out.push_back(',');
    append_key(out, "is_hosted");
    out += devices[i].is_hosted ? "true" : "false";
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

Result<std::vector<store::DeviceInfo>> decode_device_list_json(std::string_view text) {
  Reader reader(text);
  std::vector<store::DeviceInfo> devices;
  auto kind = reader.peek();
  if (!kind) return fail(kind);
  if (*kind != Kind::Array)
    return std::unexpected(reader.error(ErrorKind::UnexpectedType, "expected an array of devices"));
  auto read = reader.for_each_element([&](std::size_t, Reader& e) -> Result<void> {
    auto device = read_device(e);
    if (!device) return fail(device);
    devices.push_back(*device);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return devices;
}

DeviceListRow device_list_row(const store::DeviceListRecord& record) {
  DeviceListRow row;
  row.user = record.user ? record.user : store::share_text("");
  row.devices_json = encode_device_list_json(record.devices);
  row.timestamp = record.timestamp;
  row.phash = record.phash;
  if (record.raw_id) row.raw_id = static_cast<std::int32_t>(*record.raw_id);
  return row;
}

std::vector<DeviceListRow> device_list_rows(std::span<const store::DeviceListRecord> records) {
  std::vector<DeviceListRow> rows;
  rows.reserve(records.size());
  for (const auto& record : records) rows.push_back(device_list_row(record));
  return rows;
}

StoreResult<store::DeviceListRecord> device_list_from_row(std::string user, std::string_view devices_json,
                                                          std::int64_t timestamp, std::optional<std::string> phash,
                                                          std::optional<std::int32_t> raw_id) {
  auto devices = decode_device_list_json(devices_json);
  if (!devices) {
    return std::unexpected(store::StoreError::serialization(store::text_cause(devices.error().message())));
  }
  store::DeviceListRecord record;
  record.user = std::make_shared<const std::string>(std::move(user));
  record.devices = std::move(*devices);
  record.timestamp = timestamp;
  record.phash = std::move(phash);
  if (raw_id) record.raw_id = static_cast<std::uint32_t>(*raw_id);
  return record;
}

std::string encode_server_client_expiration(const store::ServerClientExpiration& expiration) {
  std::string out = "{";
  append_key(out, "expires_at");
  out += std::to_string(expiration.expires_at);
  out.push_back(',');
  append_key(out, "version");
  out.push_back('[');
  for (std::size_t i = 0; i < 3; ++i) {
    if (i != 0) out.push_back(',');
    append_number(out, expiration.version[i]);
  }
  out += "]}";
  return out;
}

std::optional<store::ServerClientExpiration> decode_server_client_expiration(std::string_view text) {
  Reader reader(text);
  store::ServerClientExpiration out;
  const auto read_expires = [&](Reader& r) -> Result<void> {
    auto v = r.integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    if (!v) return fail(v);
    out.expires_at = *v;
    return {};
  };
  const auto read_version = [&](Reader& r) -> Result<void> {
    std::size_t count = 0;
    auto read = r.for_each_element(3, [&](std::size_t index, Reader& e) -> Result<void> {
      auto v = e.unsigned_integer(kU32Max);
      if (!v) return fail(v);
      out.version[index] = static_cast<std::uint32_t>(*v);
      count = index + 1;
      return {};
    });
    if (!read) return read;
    if (count != 3) return std::unexpected(r.error(ErrorKind::Invalid, "expected three version numbers"));
    return {};
  };
  auto kind = reader.peek();
  if (!kind) return std::nullopt;
  if (*kind == Kind::Array) {
    std::size_t count = 0;
    auto read = reader.for_each_element(2, [&](std::size_t index, Reader& e) -> Result<void> {
      count = index + 1;
      return index == 0 ? read_expires(e) : read_version(e);
    });
    if (!read || count != 2) return std::nullopt;
  } else {
    bool have_expires = false;
    bool have_version = false;
    auto read = reader.for_each_member([&](std::string_view key, Reader& m) -> Result<void> {
      if (key == "expires_at") {
        have_expires = true;
        return read_expires(m);
      }
      if (key == "version") {
        have_version = true;
        return read_version(m);
      }
      return m.skip();
    });
    if (!read || !have_expires || !have_version) return std::nullopt;
  }
  if (!reader.finish()) return std::nullopt;
  return out;
}

WipedBuffer encode_binding_wire(const store::MobileSessionBinding& binding) {
  WipedString text;
  // Room for the largest credentials written as "255," each, so the text never reallocates and leaves no
  // unwiped copy behind.
  const std::size_t credentials = binding.registration_context.size() +
                                  (binding.registration_checkpoint ? binding.registration_checkpoint->size() : 0) +
                                  (binding.primary_state ? binding.primary_state->size() : 0);
  text.text.reserve(512 + 4 * credentials);
  std::string& out = text.text;
  out.push_back('{');
  append_key(out, kBindingFields[0]);
  append_number(out, binding.schema_version);
  out.push_back(',');
  append_key(out, kBindingFields[1]);
  append_byte_array(out, binding.environment_hash);
  out.push_back(',');
  append_key(out, kBindingFields[2]);
  append_byte_array(out, binding.identity_hash);
  out.push_back(',');
  append_key(out, kBindingFields[3]);
  zadazi::json::append_string(out, kPlatformNames[static_cast<std::size_t>(binding.platform)]);
  out.push_back(',');
  append_key(out, kBindingFields[4]);
  zadazi::json::append_string(out, "primary");
  out.push_back(',');
  append_key(out, kBindingFields[5]);
  append_byte_array(out, binding.registration_context.span());
  const auto optional_field = [&](std::string_view key, const std::optional<store::SecretBytes>& bytes) {
    out.push_back(',');
    append_key(out, key);
    if (bytes) {
      append_byte_array(out, bytes->span());
    } else {
      out += "null";
    }
  };
  optional_field(kBindingFields[6], binding.registration_checkpoint);
  optional_field(kBindingFields[7], binding.primary_state);
  out.push_back('}');
  return WipedBuffer(std::vector<std::uint8_t>(out.begin(), out.end()));
}

Result<store::MobileSessionBinding> decode_binding_wire(std::span<const std::uint8_t> bytes) {
  Reader reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  store::MobileSessionBinding binding;
  auto kind = reader.peek();
  if (!kind) return fail(kind);
  if (*kind == Kind::Array) {
    std::size_t count = 0;
    auto read = reader.for_each_element(kBindingFields.size(), [&](std::size_t index, Reader& e) -> Result<void> {
      count = index + 1;
      return read_binding_field(index, e, binding);
    });
    if (!read) return std::unexpected(read.error());
    if (count != kBindingFields.size()) {
      return std::unexpected(reader.error(ErrorKind::Invalid, "expected the eight binding values"));
    }
  } else {
    std::array<bool, 8> seen{};
    auto read = reader.for_each_member([&](std::string_view key, Reader& m) -> Result<void> {
      const auto* at = std::find(kBindingFields.begin(), kBindingFields.end(), key);
      if (at == kBindingFields.end()) {
        return std::unexpected(m.error(ErrorKind::UnknownKey, "unknown field \"" + std::string(key) + "\""));
      }
      const auto index = static_cast<std::size_t>(at - kBindingFields.begin());
      seen[index] = true;
      return read_binding_field(index, m, binding);
    });
    if (!read) return std::unexpected(read.error());
    for (std::size_t i = 0; i < 6; ++i) {
      if (!seen[i]) {
        return std::unexpected(
            reader.error(ErrorKind::MissingKey, "missing field \"" + std::string(kBindingFields[i]) + "\""));
      }
    }
  }
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return binding;
}

StoreResult<store::MobileSessionBinding> validate_mobile_session_binding(store::MobileSessionBinding binding) {
  if (auto limits = store::check_binding_limits(binding); !limits) {
    binding.registration_context.wipe();
    if (binding.registration_checkpoint) binding.registration_checkpoint->wipe();
    if (binding.primary_state) binding.primary_state->wipe();
    return std::unexpected(std::move(limits).error());
  }
  return binding;
}

}  // namespace orvalis::sqlite_storage_internal
