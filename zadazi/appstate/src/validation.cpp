#include "zadazi/appstate/validation.h"

#include <algorithm>
#include <cctype>

namespace zadazi::appstate {

namespace {

using Refusal = std::unique_ptr<ValidationError>;
using Check = std::expected<void, Refusal>;

Check refuse(std::string_view metric) {
  return std::unexpected(std::make_unique<ValidationError>(ValidationError::fatal(metric)));
}

Check check_key_id(const message_schema::Box<message_schema::KeyId>& key_id, std::string_view metric) {
  if (!key_id || !key_id->id) return refuse(metric);
  return {};
}

Check check_record(const message_schema::SyncdRecord& r) {
  if (!r.index || !r.index->blob) return refuse("MISSING_MUTATION_INDEX");
  if (!r.value || !r.value->blob) return refuse("MISSING_MUTATION_VALUE");
  return check_key_id(r.key_id, "MISSING_MUTATION_KEY_ID");
}

Check safe_version(std::uint64_t version) {
  if (version > kMaxSafeInteger) {
    return std::unexpected(std::make_unique<ValidationError>(
        ValidationError::of_class("Error", "numberOrThrowIfTooLarge is given a non-safe integer")));
  }
  return {};
}

}  // namespace

ValidationError ValidationError::fatal(std::string_view metric) {
  std::string message(metric);
  std::transform(message.begin(), message.end(), message.begin(),
                 [](unsigned char c) { return c == '_' ? ' ' : static_cast<char>(std::tolower(c)); });
  // The three key-id metrics share one message; the blob hashes keep their upper-case name.
  if (metric.ends_with("_KEY_ID")) message = "missing mutation key id";
  if (metric.ends_with("FILE_SHA256")) message = "missing external blob reference file SHA256";
  if (metric.ends_with("FILE_ENC_SHA256")) message = "missing external blob reference file enc SHA256";
  return ValidationError("SyncdFatalError", std::string(metric), std::move(message));
}

ValidationError ValidationError::of_class(std::string_view cls, std::string message) {
  return ValidationError(cls, std::nullopt, std::move(message));
}

std::string ValidationError::display() const { return std::string(class_) + ": " + message_; }

std::string ValidationError::debug() const {
  std::string out = "ValidationError { class: \"" + std::string(class_) + "\", metric: ";
  out += metric_ ? "Some(\"" + *metric_ + "\")" : std::string("None");
  out += ", message: \"" + message_ + "\" }";
  return out;
}

ValidationResult validate_mutation(const message_schema::SyncdMutation& m, std::string_view) {
  if (!m.operation) return refuse("MISSING_MUTATION_OPERATION");
  if (!m.record) return refuse("MISSING_MUTATION_RECORD");
  return check_record(*m.record);
}

ValidationResult validate_external_blob_reference(const message_schema::ExternalBlobReference& r, std::string_view) {
  if (!r.media_key) return refuse("MISSING_EXTERNAL_BLOB_REFERENCE_MEDIA_KEY");
  if (!r.direct_path) return refuse("MISSING_EXTERNAL_BLOB_REFERENCE_DIRECT_PATH");
  if (!r.file_sha256) return refuse("MISSING_EXTERNAL_BLOB_REFERENCE_FILE_SHA256");
  if (!r.file_enc_sha256) return refuse("MISSING_EXTERNAL_BLOB_REFERENCE_FILE_ENC_SHA256");
  return {};
}

ValidationResult validate_snapshot(const message_schema::SyncdSnapshot& s, std::string_view) {
  if (!s.version || !s.version->version) return refuse("MISSING_SNAPSHOT_VERSION");
  for (const auto& r : s.records) {
    if (auto checked = check_record(r); !checked) return checked;
  }
  if (!s.mac) return refuse("MISSING_SNAPSHOT_MAC");
  if (auto checked = check_key_id(s.key_id, "MISSING_SNAPSHOT_KEY_ID"); !checked) return checked;
  return safe_version(*s.version->version);
}

ValidationResult validate_snapshot_version(const message_schema::SyncdSnapshot& s, std::string_view) {
  if (!s.version || !s.version->version) return refuse("MISSING_SNAPSHOT_VERSION");
  return safe_version(*s.version->version);
}

ValidationResult validate_snapshot_mac_and_key(const message_schema::SyncdSnapshot& s, std::string_view) {
  if (!s.mac) return refuse("MISSING_SNAPSHOT_MAC");
  return check_key_id(s.key_id, "MISSING_SNAPSHOT_KEY_ID");
}

ValidationResult validate_snapshot_record(const message_schema::SyncdRecord& r, std::string_view) {
  return check_record(r);
}

std::expected<std::optional<message_schema::ClientDebugData>, Refusal> validate_patch(
    const message_schema::SyncdPatch& p, std::string_view collection) {
  if (!p.version || !p.version->version) return std::unexpected(refuse("MISSING_PATCH_VERSION").error());
  if (!p.mutations.empty() && p.external_mutations) {
    return std::unexpected(refuse("PATCH_WITH_BOTH_INLINE_AND_EXTERNAL_MUTATIONS").error());
  }
  if (!p.snapshot_mac) return std::unexpected(refuse("MISSING_PATCH_SNAPSHOT_MAC").error());
  if (!p.patch_mac) return std::unexpected(refuse("MISSING_PATCH_MAC").error());
  if (auto checked = check_key_id(p.key_id, "MISSING_PATCH_KEY_ID"); !checked)
    return std::unexpected(std::move(checked.error()));
  std::optional<message_schema::ClientDebugData> debug;
  if (p.client_debug_data) {
    const auto& bytes = *p.client_debug_data;
    auto decoded = message_schema::ClientDebugData::decode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!decoded) {
      return std::unexpected(
          std::make_unique<ValidationError>(ValidationError::of_class("DecodeError", decoded.error().message())));
    }
    debug = std::move(*decoded);
  }
  if (p.external_mutations) {
    if (auto checked = validate_external_blob_reference(*p.external_mutations, collection); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  } else {
    for (const auto& m : p.mutations) {
      if (auto checked = validate_mutation(m, collection); !checked) return std::unexpected(std::move(checked.error()));
    }
  }
  if (auto checked = safe_version(*p.version->version); !checked) return std::unexpected(std::move(checked.error()));
  return debug;
}

std::size_t utf16_length(std::string_view utf8) noexcept {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const std::size_t width = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    units += width == 4 ? 2 : 1;
    i += width;
  }
  return units;
}

}  // namespace zadazi::appstate
