// The whole store contract: every part a backend implements, usable as one handle.
#pragma once

#include "orvalis/store/app_sync_backend.h"
#include "orvalis/store/device.h"
#include "orvalis/store/msg_secret_backend.h"
#include "orvalis/store/protocol_backend.h"
#include "orvalis/store/signal_backend.h"

namespace orvalis::store {

class Backend : public SignalBackend,
                public AppSyncBackend,
                public ProtocolBackend,
                public MsgSecretBackend,
                public DeviceBackend {};

}  // namespace orvalis::store
