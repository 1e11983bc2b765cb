// The send path's errors at its public boundary: the erased error of the layers below is classified into
// MessageOpError, keeping a missing login, a server refusal, an IQ failure and a device problem apart;
// anything else is kept whole as an internal error.
#pragma once

#include "orvalis/errors/messaging_errors.h"
#include "zadazi/base/dyn_error.h"

namespace orvalis::send {

// By the first type found: MessageOpError unchanged, FanoutError, PrimaryDeviceRejected, GroupError (its
// Internal cause classified again), ClientError, IqError; otherwise Internal.
[[nodiscard]] client::MessageOpError classify_message_op_error(zadazi::base::DynError error);

}  // namespace orvalis::send
