// The only way to switch off the certificate signature checks: a test-only definition of the access
// point that the handshake library declares.
#pragma once

#include "zadazi/noise/cert_chain.h"

namespace zadazi::noise::testing {

struct SignatureSkipAccess {
  static SignatureChecks skip() { return SignatureChecks(true); }
};

}  // namespace zadazi::noise::testing
