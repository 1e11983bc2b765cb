// Applying one decoded app-state mutation: the handler that owns its action publishes the matching event
// and performs the few local effects the client keeps for itself (the own push name, the NCT salt). No
// input makes it fail: a bad mutation ends as MissingPayload, Skipped, Unclaimed or EmptyIndex and the batch
// goes on. A handler moves the part of the value it needs out of the mutation, so a mutation is applied once.
#pragma once

#include <orvalis/core/event_bus.h>
#include <zadazi/appstate/mutation.h>
#include <zadazi/appstate/patch_name.h>
#include <zadazi/base/dyn_error.h>
#include <zadazi/binary/jid.h>
#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::appstate {

struct MutationOutcome {
  enum class Kind : std::uint8_t { Applied, MissingPayload, Skipped, Unclaimed, EmptyIndex };
  Kind kind = Kind::Unclaimed;
  std::string_view text;  // the label, or the reason of a Skipped

  // "PinUpdate", "ContactUpdate (malformed: no event)", "missing-jid (skipped: no event)", "unclaimed", ...
  [[nodiscard]] std::string log_form() const;
  friend bool operator==(const MutationOutcome&, const MutationOutcome&) = default;
};

struct MutationLogContext {
  std::uint64_t cursor = 0;
  std::size_t ordinal = 0;
  std::optional<zadazi::appstate::WAPatchName> collection;  // none: no log line
  std::size_t total = 0;
};

// What the client keeps of the account itself.
class AccountEffects {
 public:
  virtual ~AccountEffects() = default;
  [[nodiscard]] virtual std::string push_name() const = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<void> set_push_name(std::string name) = 0;
  // None clears the salt.
  [[nodiscard]] virtual zadazi::runtime::Task<void> set_nct_salt(std::optional<std::string> salt) = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<void> send_available_presence() = 0;
  [[nodiscard]] virtual bool is_own_jid(const zadazi::binary::Jid& jid) const = 0;
};

struct ApplyTarget {
  const client::EventBus* events = nullptr;
  AccountEffects* account = nullptr;  // none: the push name and NCT salt handlers only report
};

[[nodiscard]] zadazi::runtime::Task<MutationOutcome> apply_app_state_mutation(ApplyTarget target,
                                                                              MutationLogContext context,
                                                                              zadazi::appstate::Mutation& mutation,
                                                                              bool full_sync, bool log_full_sync);

// Applies the mutations a CommittedMutationsError carries, then hands back its source; any other error is
// returned unchanged.
[[nodiscard]] zadazi::runtime::Task<zadazi::base::DynError> apply_committed_mutations(ApplyTarget target,
                                                                                      zadazi::base::DynError error,
                                                                                      bool full_sync,
                                                                                      bool log_full_sync);

}  // namespace orvalis::appstate
