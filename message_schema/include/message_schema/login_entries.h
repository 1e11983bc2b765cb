// Encode entries of the payload that identifies the client in the handshake and of the device properties it
// sends at registration: one exact-size allocation each; an encoding of 2 GiB or more stops the program.
#pragma once

#include "message_schema/runtime.h"

namespace message_schema {

struct ClientPayload;
struct CompanionProps;

[[nodiscard]] Output encode_login_payload(const ClientPayload& payload);
[[nodiscard]] Output encode_device_props(const CompanionProps& props);

}  // namespace message_schema
