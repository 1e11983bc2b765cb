#include "orvalis/persistence/device_accessors.h"

#include <platform/log/log.h>

namespace orvalis::persistence {

namespace {

bool same_account(const zadazi::binary::Jid& own, const zadazi::binary::Jid& address) {
  if (own.user.view() != address.user.view() || own.server != address.server) return false;
  if (own.integrator != address.integrator) return false;
  return zadazi::binary::is_agent_free(own.server) || own.agent == address.agent;
}

}  // namespace

std::optional<zadazi::binary::Jid> own_pn(const PersistenceManager& pm) { return pm.device_snapshot()->row.pn; }

std::optional<zadazi::binary::Jid> own_lid(const PersistenceManager& pm) { return pm.device_snapshot()->row.lid; }

bool is_own_jid(const PersistenceManager& pm, const zadazi::binary::Jid& address) {
  const auto snapshot = pm.device_snapshot();
  const auto& row = snapshot->row;
  return (row.pn && same_account(*row.pn, address)) || (row.lid && same_account(*row.lid, address));
}

std::string push_name(const PersistenceManager& pm) { return pm.device_snapshot()->row.push_name; }

SendingIdentityRole sending_identity_role(const PersistenceManager& pm) {
  return pm.device_snapshot()->row.mobile_session_binding ? SendingIdentityRole::MobilePrimary
                                                          : SendingIdentityRole::Companion;
}

void log_skipped_operation(bool shutting_down, bool not_connected, std::string_view operation,
                           std::string_view failure) {
  constexpr std::string_view kTarget = "orvalis::client::accessors";
  if (shutting_down || not_connected) {
    platform::log::debug(kTarget, "Skipping {} during shutdown: {}", operation, failure);
  } else {
    platform::log::warn(kTarget, "Failed {}: {}", operation, failure);
  }
}

}  // namespace orvalis::persistence
