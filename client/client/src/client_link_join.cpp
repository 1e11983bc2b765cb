#include "internal/client_impl.h"
#include "orvalis/requests/received_node.h"
#include "orvalis/runtime_impl/link_join.h"

namespace orvalis::client {

Client::LinkJoins& Client::link_join_state() const noexcept { return impl_->link_joins; }

void Client::note_link_join_ack(const zadazi::binary::Node& node) const {
  runtime_impl::note_link_join_ack(impl_->link_joins, runtime_impl::link_join_ack_call_id(node));
}

}  // namespace orvalis::client
