#include "zadazi/store/cache_record.h"

#include <fmt/format.h>

#include <limits>

#include "zadazi/binary/jid_record.h"

namespace zadazi::store {
namespace {

std::string_view kind_text(json::Kind kind) {
  switch (kind) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return "boolean";
    case json::Kind::Number:
      return "number";
    case json::Kind::String:
      return "string";
    case json::Kind::Array:
      return "sequence";
    case json::Kind::Object:
      return "map";
  }
  return "value";
}

json::Result<void> expect_kind(json::Reader& reader, json::Kind wanted, std::string_view expectation) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == wanted) return {};
  return std::unexpected(reader.error(json::ErrorKind::UnexpectedType,
                                      fmt::format("invalid type: {}, expected {}", kind_text(*kind), expectation)));
}

json::Error number_refused(const json::Error& refused, std::string_view expectation) {
  // The reader refuses a fraction and an integer beyond 64 bits alike; the record names which.
  const bool fraction = refused.message().starts_with("not an integer");
  return json::Error(refused.kind(), refused.offset(),
                     fmt::format("{}, expected {}",
                                 fraction ? "invalid type: floating point" : "invalid value: integer out of range",
                                 expectation));
}

}  // namespace

json::Result<std::string> read_string(json::Reader& reader, std::string_view expectation) {
  if (auto ok = expect_kind(reader, json::Kind::String, expectation); !ok) return std::unexpected(ok.error());
  return reader.string();
}

json::Result<bool> read_bool(json::Reader& reader) {
  if (auto ok = expect_kind(reader, json::Kind::Bool, kExpectBool); !ok) return std::unexpected(ok.error());
  return reader.boolean();
}

json::Result<std::int64_t> read_i64(json::Reader& reader) {
  if (auto ok = expect_kind(reader, json::Kind::Number, kExpectI64); !ok) return std::unexpected(ok.error());
  auto v = reader.integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  if (!v) return std::unexpected(number_refused(v.error(), kExpectI64));
  return *v;
}

json::Result<std::uint64_t> read_unsigned(json::Reader& reader, std::uint64_t max, std::string_view expectation) {
  if (auto ok = expect_kind(reader, json::Kind::Number, expectation); !ok) return std::unexpected(ok.error());
  const std::size_t at = reader.offset();
  auto v = reader.integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  if (!v) return std::unexpected(number_refused(v.error(), expectation));
  if (*v < 0 || static_cast<std::uint64_t>(*v) > max) {
    return std::unexpected(json::Error(json::ErrorKind::OutOfRange, at,
                                       fmt::format("invalid value: integer `{}`, expected {}", *v, expectation)));
  }
  return static_cast<std::uint64_t>(*v);
}

json::Result<void> read_sequence(json::Reader& reader,
                                 const std::function<json::Result<void>(std::size_t, json::Reader&)>& element) {
  if (auto ok = expect_kind(reader, json::Kind::Array, kExpectSequence); !ok) return ok;
  return reader.for_each_element(element);
}

json::Result<void> read_map(json::Reader& reader,
                            const std::function<json::Result<void>(std::string_view, json::Reader&)>& member) {
  if (auto ok = expect_kind(reader, json::Kind::Object, kExpectMap); !ok) return ok;
  return reader.for_each_member(member);
}

json::Result<void> read_record(json::Reader& reader, std::string_view name, std::size_t min_elements,
                               std::span<const RecordField> fields) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  const std::size_t at = reader.offset();
  if (*kind == json::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    auto ok = reader.for_each_member([&](std::string_view key, json::Reader& in) -> json::Result<void> {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) {
          seen[i] = true;
          return fields[i].read(in);
        }
      }
      return in.skip();
    });
    if (!ok) return ok;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) {
        return std::unexpected(
            reader.error(json::ErrorKind::MissingKey, fmt::format("missing field `{}`", fields[i].name)));
      }
    }
    return {};
  }
  const std::string expected = fmt::format("{} with {} elements", name, fields.size());
  if (*kind == json::Kind::Array) {
    std::size_t count = 0;
    auto ok = reader.for_each_element(fields.size(), [&](std::size_t i, json::Reader& in) -> json::Result<void> {
      ++count;
      return fields[i].read(in);
    });
    if (!ok) {
      if (ok.error().kind() != json::ErrorKind::TooLong) return ok;
      return std::unexpected(json::Error(json::ErrorKind::TooLong, ok.error().offset(),
                                         fmt::format("trailing elements, expected {}", expected)));
    }
    if (count < min_elements) {
      return std::unexpected(
          json::Error(json::ErrorKind::Invalid, at, fmt::format("invalid length {}, expected {}", count, expected)));
    }
    return {};
  }
  return std::unexpected(json::Error(json::ErrorKind::UnexpectedType, at,
                                     fmt::format("invalid type: {}, expected {}", kind_text(*kind), name)));
}

json::Result<void> read_whole(std::string_view text, const std::function<json::Result<void>(json::Reader&)>& read) {
  json::Reader reader(text, kRecordLimits);
  if (auto ok = read(reader); !ok) return ok;
  return reader.finish();
}

json::Result<std::optional<std::string>> read_optional_string(json::Reader& reader) {
  auto null = reader.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>();
  auto text = read_string(reader);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

json::Result<void> read_optional_u32(json::Reader& reader, std::optional<std::uint32_t>& out) {
  auto null = reader.take_null();
  if (!null) return std::unexpected(null.error());
  out.reset();
  if (*null) return {};
  auto v = read_unsigned(reader, 0xFFFFFFFFu, kExpectU32);
  if (!v) return std::unexpected(v.error());
  out = static_cast<std::uint32_t>(*v);
  return {};
}

json::Result<void> read_optional_bool(json::Reader& reader, std::optional<bool>& out) {
  auto null = reader.take_null();
  if (!null) return std::unexpected(null.error());
  out.reset();
  if (*null) return {};
  auto v = read_bool(reader);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

json::Result<binary::Jid> read_jid_record(json::Reader& reader) {
  std::string user;
  binary::JidServer server = binary::JidServer::Pn;
  std::uint64_t agent = 0;
  std::uint64_t device = 0;
  std::uint64_t integrator = 0;
  auto number = [](std::uint64_t& out, std::uint64_t max, std::string_view expectation) {
    return [&out, max, expectation](json::Reader& in) -> json::Result<void> {
      auto v = read_unsigned(in, max, expectation);
      if (!v) return std::unexpected(v.error());
      out = *v;
      return {};
    };
  };
  const RecordField fields[] = {
      {"user", true,
       [&user](json::Reader& in) -> json::Result<void> {
         auto v = read_string(in);
         if (!v) return std::unexpected(v.error());
         user = std::move(*v);
         return {};
       }},
      {"server", true,
       [&server](json::Reader& in) -> json::Result<void> {
         const std::size_t at = in.offset();
         auto v = read_string(in, kExpectServer);
         if (!v) return std::unexpected(v.error());
         auto kind = binary::jid_server_from_name(*v);
         if (!kind) {
           return std::unexpected(json::Error(json::ErrorKind::Invalid, at, binary::unknown_server_text(v->size())));
         }
         server = *kind;
         return {};
       }},
      {"agent", true, number(agent, 255, kExpectU8)},
      {"device", true, number(device, 65535, kExpectU16)},
      {"integrator", true, number(integrator, 65535, kExpectU16)},
  };
  if (auto ok = read_record(reader, "struct Jid", 5, fields); !ok) return std::unexpected(ok.error());
  return binary::Jid(user, server, static_cast<std::uint8_t>(agent), static_cast<std::uint16_t>(device),
                     static_cast<std::uint16_t>(integrator));
}

void write_jid_record(std::string& out, const binary::Jid& jid) {
  out += "{\"user\":";
  json::append_string(out, jid.user.view());
  out += ",\"server\":";
  json::append_string(out, binary::jid_server_name(jid.server));
  fmt::format_to(std::back_inserter(out), ",\"agent\":{},\"device\":{},\"integrator\":{}}}", jid.agent, jid.device,
                 jid.integrator);
}

json::Result<DeviceInfo> read_device_info(json::Reader& reader) {
  DeviceInfo device;
  const RecordField fields[] = {
      {"device_id", true,
       [&device](json::Reader& in) -> json::Result<void> {
         auto v = read_unsigned(in, 65535, kExpectU16);
         if (!v) return std::unexpected(v.error());
         device.device_id = static_cast<std::uint16_t>(*v);
         return {};
       }},
      {"key_index", false, [&device](json::Reader& in) { return read_optional_u32(in, device.key_index); }},
      {"is_hosted", false,
       [&device](json::Reader& in) -> json::Result<void> {
         auto v = read_bool(in);
         if (!v) return std::unexpected(v.error());
         device.is_hosted = *v;
         return {};
       }},
  };
  if (auto ok = read_record(reader, "struct DeviceInfoDe", 2, fields); !ok) return std::unexpected(ok.error());
  return device;
}

void write_device_info(std::string& out, const DeviceInfo& device) {
  fmt::format_to(std::back_inserter(out), "{{\"device_id\":{},\"key_index\":", device.device_id);
  if (device.key_index) {
    fmt::format_to(std::back_inserter(out), "{}", *device.key_index);
  } else {
    out += "null";
  }
  out += device.is_hosted ? ",\"is_hosted\":true}" : ",\"is_hosted\":false}";
}

}  // namespace zadazi::store
