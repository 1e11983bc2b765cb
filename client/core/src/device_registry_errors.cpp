#include "orvalis/core/device_registry_errors.h"

#include <fmt/format.h>

namespace orvalis::client {

std::string AdvSignatureError::message() const {
  return fmt::format("device list ADV signature verification failed for {} (hosted={})",
                     zadazi::binary::redacted_jid(address.parts()), hosted);
}

std::string_view message(AdvConflict c) noexcept {
  switch (c) {
    case AdvConflict::Alias:
      return "conflicting account alias during ADV verification";
    case AdvConflict::Primary:
      return "conflicting primary identities during ADV verification";
    case AdvConflict::Bootstrap:
      break;
  }
  return "primary identity changed during ADV bootstrap";
}

std::string_view debug_string(AdvConflict c) noexcept {
  switch (c) {
    case AdvConflict::Alias:
      return "Alias";
    case AdvConflict::Primary:
      return "Primary";
    case AdvConflict::Bootstrap:
      break;
  }
  return "Bootstrap";
}

std::string SharedAdvBootstrapError::debug_string() const {
  std::string out;
  zadazi::base::append_debug_tuple(out, "SharedAdvBootstrapError", failure->debug_string());
  return out;
}

zadazi::base::DynError bootstrap_waiter_error(const std::shared_ptr<const zadazi::base::DynError>& failure) {
  if (const auto* conflict = failure->downcast_ref<AdvConflict>()) return *conflict;
  return SharedAdvBootstrapError{failure};
}

}  // namespace orvalis::client
