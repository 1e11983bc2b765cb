// The contents of a message that may carry context information, in the one fixed order every walk over
// them uses (46 fields). Only the message's own fields are looked at: no wrapper is entered.
#pragma once

#include <boost/container/small_vector.hpp>

#include "message_schema/runtime.h"

namespace message_schema {
struct Message;
struct ContextInfo;
}  // namespace message_schema

namespace zadazi::iq {

using ContextSlot = message_schema::Box<message_schema::ContextInfo>;
using ContextSlots = boost::container::small_vector<ContextSlot*, 4>;
using ConstContextSlots = boost::container::small_vector<const ContextSlot*, 4>;

// The context slot of every present content, in the fixed order; a slot may be empty.
[[nodiscard]] ContextSlots present_content_contexts(message_schema::Message& message);
[[nodiscard]] ConstContextSlots present_content_contexts(const message_schema::Message& message);

}  // namespace zadazi::iq
