#include "orvalis/send/send_error.h"

#include <utility>

#include "orvalis/errors/feature_errors.h"

namespace orvalis::send {

using client::ClientError;
using client::GroupError;
using client::IqError;
using client::MessageOpError;
using zadazi::base::DynError;

MessageOpError classify_message_op_error(DynError error) {
  for (;;) {
    auto op = std::move(error).downcast<MessageOpError>();
    if (op) return std::move(*op);
    auto fanout = std::move(op.error()).downcast<zadazi::send::FanoutError>();
    if (fanout) return MessageOpError(std::move(*fanout));
    auto rejected = std::move(fanout.error()).downcast<client::PrimaryDeviceRejected>();
    if (rejected) return MessageOpError(*rejected);
    auto group = std::move(rejected.error()).downcast<GroupError>();
    if (group) {
      switch (group->kind()) {
        case GroupError::Kind::Iq:
          if (auto iq = std::move(*group).take_iq_error()) return MessageOpError(std::move(*iq));
          break;
        case GroupError::Kind::InvalidRequest:
          if (auto text = std::move(*group).take_invalid_request_text())
            return MessageOpError::invalid_request(std::move(*text));
          break;
        case GroupError::Kind::Internal:
          if (auto inner = std::move(*group).take_internal()) {
            error = std::move(*inner);
            continue;
          }
          break;
        default:
          break;
      }
      return MessageOpError(DynError(std::move(*group)));
    }
    auto client_error = std::move(group.error()).downcast<ClientError>();
    if (client_error) {
      if (client_error->kind() == ClientError::Kind::NotLoggedIn) return MessageOpError::not_logged_in();
      if (client_error->kind() == ClientError::Kind::Iq) {
        if (auto iq = std::move(*client_error).take_iq_error()) return MessageOpError(std::move(*iq));
      }
      return MessageOpError(std::move(*client_error));
    }
    auto iq = std::move(client_error.error()).downcast<IqError>();
    if (iq) return MessageOpError(std::move(*iq));
    return MessageOpError(std::move(iq.error()));
  }
}

}  // namespace orvalis::send
