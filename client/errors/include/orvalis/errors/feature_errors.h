// The failures of the client's feature operations: group administration, profile pictures, channels and
// their polls, MEX (GraphQL over IQ) requests, and pairing. Most wrap a client or IQ failure and show its
// message with nothing added. ProfilePictureError, NewsletterError and PollError are only ever written out
// through their messages; the others offer the whole error interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "orvalis/core/client_error.h"
#include "orvalis/errors/messaging_errors.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/json/reader.h"
#include "zadazi/pairing/pair_code.h"

namespace orvalis::client {

class MexError {
 public:
  enum class Kind : std::uint8_t { PayloadParsing, InvalidJid, GraphQl, Request, Json };

  static MexError payload_parsing(std::string text);
  MexError(zadazi::binary::JidError e);  // NOLINT: the error model's conversion
  // `source` is the failure that carried the GraphQL error.
  static MexError graphql(std::int32_t code, std::string message, zadazi::base::DynError source);
  MexError(IqError e);              // NOLINT: the error model's conversion
  MexError(zadazi::json::Error e);  // NOLINT: the error model's conversion

  Kind kind() const noexcept { return kind_; }
  std::int32_t code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  const IqError* iq_error() const noexcept { return std::get_if<IqError>(&payload_); }

  // "MEX payload parsing error: {}", "MEX payload contained an invalid JID", "MEX GraphQL error: code={},
  // message='{}'", "IQ request failed", "JSON error".
  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  template <class P>
  MexError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}
  Kind kind_;
  std::int32_t code_ = 0;
  std::string text_;
  std::variant<std::monostate, zadazi::binary::JidError, zadazi::base::DynError, IqError, zadazi::json::Error> payload_;
};

// A failure of the MEX response reader as the client's MEX query reports it: a server error reply becomes
// an IQ server error that keeps `response`; a GraphQL error (a MexFatalError on the chain) becomes GraphQl
// over the IQ parse error that carried it; anything else is a Request over that parse error.
[[nodiscard]] MexError mex_error_from_reader_failure(zadazi::base::DynError failure,
                                                     std::shared_ptr<const zadazi::binary::Node> response = {});

class GroupError {
 public:
  enum class Kind : std::uint8_t { Iq, Mex, EmptyPicture, InvalidRequest, DescriptionConflict, Internal };

  GroupError(IqError e);                 // NOLINT: the error model's conversion
  GroupError(MexError e);                // NOLINT: the error model's conversion
  GroupError(zadazi::base::DynError e);  // NOLINT: the error model's conversion
  static GroupError empty_picture();
  static GroupError invalid_request(std::string text);
  static GroupError description_conflict();

  Kind kind() const noexcept { return kind_; }
  const IqError* iq_error() const noexcept { return std::get_if<IqError>(&payload_); }
  // The payload of an Iq, InvalidRequest or Internal error, moved out; none for the other kinds.
  std::optional<IqError> take_iq_error() &&;
  std::optional<std::string> take_invalid_request_text() &&;
  std::optional<zadazi::base::DynError> take_internal() &&;
  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  template <class P>
  GroupError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}
  Kind kind_;
  std::variant<std::monostate, IqError, MexError, std::string, zadazi::base::DynError> payload_;
};

class ProfilePictureError {
 public:
  enum class Kind : std::uint8_t { Iq, Client, Mex, EmptyPicture, InvalidArgument, Internal };

  ProfilePictureError(IqError e);                 // NOLINT: the error model's conversion
  ProfilePictureError(ClientError e);             // NOLINT: the error model's conversion
  ProfilePictureError(MexError e);                // NOLINT: the error model's conversion
  ProfilePictureError(zadazi::base::DynError e);  // NOLINT: the error model's conversion
  static ProfilePictureError empty_picture();
  static ProfilePictureError invalid_argument(std::string text);

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  template <class P>
  ProfilePictureError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}
  Kind kind_;
  std::variant<std::monostate, IqError, ClientError, MexError, std::string, zadazi::base::DynError> payload_;
};

class PollError {
 public:
  enum class Kind : std::uint8_t { MessageOp, InvalidPoll, InvalidSecret, MessageRef, NotLoggedIn, Crypto };

  PollError(MessageOpError e);                   // NOLINT: the error model's conversion
  PollError(store::InvalidMessageSecret e);      // NOLINT: the error model's conversion
  PollError(zadazi::binary::MessageRefError e);  // NOLINT: the error model's conversion
  static PollError invalid_poll(std::string text);
  static PollError not_logged_in();
  static PollError crypto(zadazi::base::DynError e);

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  template <class P>
  PollError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}
  Kind kind_;
  std::variant<std::monostate, MessageOpError, std::string, store::InvalidMessageSecret,
               zadazi::binary::MessageRefError, zadazi::base::DynError>
      payload_;
};

class NewsletterError {
 public:
  enum class Kind : std::uint8_t {
    Poll,
    MessageOp,
    MessageRef,
    Mex,
    Iq,
    Client,
    EmptyPicture,
    InvalidRequest,
    NotFound,
    Internal,
  };

  NewsletterError(PollError e);                        // NOLINT: the error model's conversion
  NewsletterError(MessageOpError e);                   // NOLINT: the error model's conversion
  NewsletterError(zadazi::binary::MessageRefError e);  // NOLINT: the error model's conversion
  NewsletterError(MexError e);                         // NOLINT: the error model's conversion
  NewsletterError(IqError e);                          // NOLINT: the error model's conversion
  NewsletterError(ClientError e);                      // NOLINT: the error model's conversion
  NewsletterError(zadazi::base::DynError e);           // NOLINT: the error model's conversion
  static NewsletterError empty_picture();
  static NewsletterError invalid_request(std::string text);
  static NewsletterError not_found(zadazi::binary::Jid channel);

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  template <class P>
  NewsletterError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}
  Kind kind_;
  std::variant<std::monostate, PollError, MessageOpError, zadazi::binary::MessageRefError, MexError, IqError,
               ClientError, std::string, zadazi::binary::Jid, zadazi::base::DynError>
      payload_;
};

// The failure of a pairing request.
class PairError {
 public:
  enum class Kind : std::uint8_t { PairCode, RequestFailed };

  PairError(zadazi::pairing::PairCodeError e);  // NOLINT: the error model's conversion
  PairError(IqError e);                         // NOLINT: the error model's conversion

  Kind kind() const noexcept { return kind_; }
  const zadazi::pairing::PairCodeError* pair_code_error() const noexcept;
  const IqError* iq_error() const noexcept;

  // The wrapped error's message, with nothing added.
  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  Kind kind_;
  std::variant<zadazi::pairing::PairCodeError, IqError> payload_;
};

}  // namespace orvalis::client
