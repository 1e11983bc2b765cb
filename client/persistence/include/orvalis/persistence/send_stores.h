// The account's Signal stores as the core's send code reaches them: sessions, identities and sender keys
// through a SignalAdapter over the client's Signal cache, and the cache's per-name sender-key locks (the
// name itself, and the name followed by "::setup"). Every spawned task of a fan-out gets its own adapter on
// the same shared context.
#pragma once

#include <memory>

#include "orvalis/persistence/signal_adapter.h"
#include "zadazi/send/client_context.h"

namespace orvalis::persistence {

class SignalSendStores final : public zadazi::send::SendStores {
 public:
  explicit SignalSendStores(std::shared_ptr<const SignalContext> context)
      : context_(std::move(context)), adapter_(context_) {}

  lp::SessionStore& sessions() override { return adapter_; }
  lp::IdentityKeyStore& identities() override { return adapter_; }
  lp::SenderKeyStore& sender_keys() override { return adapter_; }
  zadazi::runtime::Task<zadazi::send::HeldLock> lock_sender_key(std::string name) override;
  zadazi::runtime::Task<zadazi::send::HeldLock> lock_sender_key_setup(std::string name) override;
  std::unique_ptr<zadazi::send::SendStores> clone_box() override {
    return std::make_unique<SignalSendStores>(context_);
  }

 private:
  std::shared_ptr<const SignalContext> context_;
  SignalAdapter adapter_;
};

}  // namespace orvalis::persistence
