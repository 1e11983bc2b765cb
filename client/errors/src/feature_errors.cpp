#include "orvalis/errors/feature_errors.h"

#include <fmt/format.h>

#include "zadazi/iq/iq_errors.h"
#include "zadazi/iq/mex_error.h"

namespace orvalis::client {

namespace base = zadazi::base;
namespace binary = zadazi::binary;
using zadazi::pairing::PairCodeError;

namespace {

std::string tuple(std::string_view name, std::string_view inner) {
  std::string out;
  base::append_debug_tuple(out, name, inner);
  return out;
}

constexpr std::string_view kGroupEmptyPicture = "picture data cannot be empty; use remove_profile_picture instead";

}  // namespace

// ---- MexError ----

MexError MexError::payload_parsing(std::string text) {
  MexError e(Kind::PayloadParsing, std::monostate{});
  e.text_ = std::move(text);
  return e;
}
MexError::MexError(binary::JidError e) : MexError(Kind::InvalidJid, std::move(e)) {}
MexError MexError::graphql(std::int32_t code, std::string message, base::DynError source) {
  MexError e(Kind::GraphQl, std::move(source));
  e.code_ = code;
  e.text_ = std::move(message);
  return e;
}
MexError::MexError(IqError e) : MexError(Kind::Request, std::move(e)) {}
MexError::MexError(zadazi::json::Error e) : MexError(Kind::Json, std::move(e)) {}

std::string MexError::message() const {
  switch (kind_) {
    case Kind::PayloadParsing:
      return "MEX payload parsing error: " + text_;
    case Kind::InvalidJid:
      return "MEX payload contained an invalid JID";
    case Kind::GraphQl:
      return fmt::format("MEX GraphQL error: code={}, message='{}'", code_, text_);
    case Kind::Request:
      return "IQ request failed";
    case Kind::Json:
      return "JSON error";
  }
  return {};
}

std::string MexError::debug_string() const {
  std::string out;
  switch (kind_) {
    case Kind::PayloadParsing:
      return tuple("PayloadParsing", base::quoted(text_));
    case Kind::InvalidJid:
      return tuple("InvalidJid", std::get<binary::JidError>(payload_).debug_string());
    case Kind::GraphQl:
      base::DebugStruct(out, "GraphQl")
          .field("code", std::to_string(code_))
          .field("message", base::quoted(text_))
          .field("source", std::get<base::DynError>(payload_).view())
          .finish();
      return out;
    case Kind::Request:
      return tuple("Request", std::get<IqError>(payload_).debug_string());
    case Kind::Json:
      return tuple("Json", base::quoted(std::get<zadazi::json::Error>(payload_).message()));
  }
  return out;
}

base::ErrorRef MexError::source() const noexcept {
  switch (kind_) {
    case Kind::InvalidJid:
      return base::ErrorRef::of(std::get<binary::JidError>(payload_));
    case Kind::GraphQl:
      return std::get<base::DynError>(payload_).view();
    case Kind::Request:
      return base::ErrorRef::of(std::get<IqError>(payload_));
    case Kind::Json:
      return base::ErrorRef::of(std::get<zadazi::json::Error>(payload_));
    case Kind::PayloadParsing:
      break;
  }
  return {};
}

MexError mex_error_from_reader_failure(base::DynError failure, std::shared_ptr<const binary::Node> response) {
  if (const auto* wait = failure.downcast_ref<zadazi::iq::IqWaitError>();
      wait != nullptr && wait->kind() == zadazi::iq::IqWaitError::Kind::ServerError) {
    auto taken = std::move(failure).downcast<zadazi::iq::IqWaitError>();
    return IqError::from_wait(std::move(*taken), std::move(response));
  }
  const auto* fatal = base::find_in_chain<zadazi::iq::MexFatalError>(failure.view());
  if (fatal == nullptr) return IqError::parse_error(std::move(failure));
  const std::int32_t code = fatal->code;
  std::string text = fatal->message_text;
  return MexError::graphql(code, std::move(text), IqError::parse_error(std::move(failure)));
}

// ---- GroupError ----

GroupError::GroupError(IqError e) : GroupError(Kind::Iq, std::move(e)) {}
GroupError::GroupError(MexError e) : GroupError(Kind::Mex, std::move(e)) {}
GroupError::GroupError(base::DynError e) : GroupError(Kind::Internal, std::move(e)) {}
GroupError GroupError::empty_picture() { return GroupError(Kind::EmptyPicture, std::monostate{}); }
GroupError GroupError::invalid_request(std::string text) { return GroupError(Kind::InvalidRequest, std::move(text)); }
GroupError GroupError::description_conflict() { return GroupError(Kind::DescriptionConflict, std::monostate{}); }

std::optional<IqError> GroupError::take_iq_error() && {
  auto* p = std::get_if<IqError>(&payload_);
  if (!p) return std::nullopt;
  return std::move(*p);
}
std::optional<std::string> GroupError::take_invalid_request_text() && {
  auto* p = kind_ == Kind::InvalidRequest ? std::get_if<std::string>(&payload_) : nullptr;
  if (!p) return std::nullopt;
  return std::move(*p);
}
std::optional<base::DynError> GroupError::take_internal() && {
  auto* p = std::get_if<base::DynError>(&payload_);
  if (!p) return std::nullopt;
  return std::move(*p);
}

std::string GroupError::message() const {
  switch (kind_) {
    case Kind::Iq:
      return std::get<IqError>(payload_).message();
    case Kind::Mex:
      return std::get<MexError>(payload_).message();
    case Kind::EmptyPicture:
      return std::string(kGroupEmptyPicture);
    case Kind::InvalidRequest:
      return "invalid group request: " + std::get<std::string>(payload_);
    case Kind::DescriptionConflict:
      return "the group description changed since it was read";
    case Kind::Internal:
      return std::get<base::DynError>(payload_).message();
  }
  return {};
}

std::string GroupError::debug_string() const {
  switch (kind_) {
    case Kind::Iq:
      return tuple("Iq", std::get<IqError>(payload_).debug_string());
    case Kind::Mex:
      return tuple("Mex", std::get<MexError>(payload_).debug_string());
    case Kind::EmptyPicture:
      return "EmptyPicture";
    case Kind::InvalidRequest:
      return tuple("InvalidRequest", base::quoted(std::get<std::string>(payload_)));
    case Kind::DescriptionConflict:
      return "DescriptionConflict";
    case Kind::Internal:
      return tuple("Internal", base::redacted_error_text(std::get<base::DynError>(payload_)));
  }
  return {};
}

base::ErrorRef GroupError::source() const noexcept {
  switch (kind_) {
    case Kind::Iq:
      return base::ErrorRef::of(std::get<IqError>(payload_));
    case Kind::Mex:
      return base::ErrorRef::of(std::get<MexError>(payload_));
    case Kind::Internal:
      return std::get<base::DynError>(payload_).view();
    case Kind::EmptyPicture:
    case Kind::InvalidRequest:
    case Kind::DescriptionConflict:
      break;
  }
  return {};
}

// ---- ProfilePictureError ----

ProfilePictureError::ProfilePictureError(IqError e) : ProfilePictureError(Kind::Iq, std::move(e)) {}
ProfilePictureError::ProfilePictureError(ClientError e) : ProfilePictureError(Kind::Client, std::move(e)) {}
ProfilePictureError::ProfilePictureError(MexError e) : ProfilePictureError(Kind::Mex, std::move(e)) {}
ProfilePictureError::ProfilePictureError(base::DynError e) : ProfilePictureError(Kind::Internal, std::move(e)) {}
ProfilePictureError ProfilePictureError::empty_picture() {
  return ProfilePictureError(Kind::EmptyPicture, std::monostate{});
}
ProfilePictureError ProfilePictureError::invalid_argument(std::string text) {
  return ProfilePictureError(Kind::InvalidArgument, std::move(text));
}

std::string ProfilePictureError::message() const {
  switch (kind_) {
    case Kind::Iq:
      return std::get<IqError>(payload_).message();
    case Kind::Client:
      return std::get<ClientError>(payload_).message();
    case Kind::Mex:
      return std::get<MexError>(payload_).message();
    case Kind::EmptyPicture:
      return std::string(kGroupEmptyPicture);
    case Kind::InvalidArgument:
      return "invalid argument: " + std::get<std::string>(payload_);
    case Kind::Internal:
      return std::get<base::DynError>(payload_).message();
  }
  return {};
}

// ---- PollError ----

PollError::PollError(MessageOpError e) : PollError(Kind::MessageOp, std::move(e)) {}
PollError::PollError(store::InvalidMessageSecret e) : PollError(Kind::InvalidSecret, e) {}
PollError::PollError(binary::MessageRefError e) : PollError(Kind::MessageRef, e) {}
PollError PollError::invalid_poll(std::string text) { return PollError(Kind::InvalidPoll, std::move(text)); }
PollError PollError::not_logged_in() { return PollError(Kind::NotLoggedIn, std::monostate{}); }
PollError PollError::crypto(base::DynError e) { return PollError(Kind::Crypto, std::move(e)); }

std::string PollError::message() const {
  switch (kind_) {
    case Kind::MessageOp:
      return std::get<MessageOpError>(payload_).message();
    case Kind::InvalidPoll:
      return "invalid poll: " + std::get<std::string>(payload_);
    case Kind::InvalidSecret:
      return std::get<store::InvalidMessageSecret>(payload_).message();
    case Kind::MessageRef:
      return std::string(binary::message(std::get<binary::MessageRefError>(payload_)));
    case Kind::NotLoggedIn:
      return std::string(not_logged_in_text());
    case Kind::Crypto:
      return "poll vote crypto failed: " + std::get<base::DynError>(payload_).message();
  }
  return {};
}

// ---- NewsletterError ----

NewsletterError::NewsletterError(PollError e) : NewsletterError(Kind::Poll, std::move(e)) {}
NewsletterError::NewsletterError(MessageOpError e) : NewsletterError(Kind::MessageOp, std::move(e)) {}
NewsletterError::NewsletterError(binary::MessageRefError e) : NewsletterError(Kind::MessageRef, e) {}
NewsletterError::NewsletterError(MexError e) : NewsletterError(Kind::Mex, std::move(e)) {}
NewsletterError::NewsletterError(IqError e) : NewsletterError(Kind::Iq, std::move(e)) {}
NewsletterError::NewsletterError(ClientError e) : NewsletterError(Kind::Client, std::move(e)) {}
NewsletterError::NewsletterError(base::DynError e) : NewsletterError(Kind::Internal, std::move(e)) {}
NewsletterError NewsletterError::empty_picture() { return NewsletterError(Kind::EmptyPicture, std::monostate{}); }
NewsletterError NewsletterError::invalid_request(std::string text) {
  return NewsletterError(Kind::InvalidRequest, std::move(text));
}
NewsletterError NewsletterError::not_found(binary::Jid channel) {
  return NewsletterError(Kind::NotFound, std::move(channel));
}

std::string NewsletterError::message() const {
  switch (kind_) {
    case Kind::Poll:
      return std::get<PollError>(payload_).message();
    case Kind::MessageOp:
      return std::get<MessageOpError>(payload_).message();
    case Kind::MessageRef:
      return std::string(binary::message(std::get<binary::MessageRefError>(payload_)));
    case Kind::Mex:
      return std::get<MexError>(payload_).message();
    case Kind::Iq:
      return std::get<IqError>(payload_).message();
    case Kind::Client:
      return std::get<ClientError>(payload_).message();
    case Kind::EmptyPicture:
      return "picture data cannot be empty; use remove_picture instead";
    case Kind::InvalidRequest:
      return "invalid newsletter request: " + std::get<std::string>(payload_);
    case Kind::NotFound:
      return "newsletter not found: " + std::get<binary::Jid>(payload_).to_string();
    case Kind::Internal:
      return std::get<base::DynError>(payload_).message();
  }
  return {};
}

// ---- PairError ----

PairError::PairError(PairCodeError e) : kind_(Kind::PairCode), payload_(e) {}
PairError::PairError(IqError e) : kind_(Kind::RequestFailed), payload_(std::move(e)) {}

const PairCodeError* PairError::pair_code_error() const noexcept { return std::get_if<PairCodeError>(&payload_); }
const IqError* PairError::iq_error() const noexcept { return std::get_if<IqError>(&payload_); }

std::string PairError::message() const {
  if (const auto* code = pair_code_error()) return code->message();
  return iq_error()->message();
}

std::string PairError::debug_string() const {
  if (const auto* code = pair_code_error()) return tuple("PairCode", code->debug_string());
  return tuple("RequestFailed", iq_error()->debug_string());
}

base::ErrorRef PairError::source() const noexcept {
  if (const auto* code = pair_code_error()) return base::ErrorRef::of(*code);
  return base::ErrorRef::of(*iq_error());
}

}  // namespace orvalis::client
