// ClientBuildError: the client builder's refusals of its inputs, found before any task is started.
#pragma once

#include <cstdint>
#include <string>

namespace orvalis::client {

class ClientBuildError {
 public:
  enum class Kind : std::uint8_t {
    InvalidMobileSession,
    MissingRuntime,
    InstanceClockUnsupported,
    InstanceClockMismatch,
    InvalidInstanceClock,
    MissingPersistenceManager,
    MissingTransportFactory,
    MissingHttpClient,
    ZeroSaverInterval,
    JournalUnsupported,
    VoipBackendAlreadyInstalled,
  };

  // The kinds without a text.
  ClientBuildError(Kind kind) : kind_(kind) {}  // NOLINT: implicit for the kinds without fields
  static ClientBuildError invalid_mobile_session(std::string problem) {
    return ClientBuildError(Kind::InvalidMobileSession, std::move(problem));
  }
  static ClientBuildError journal_unsupported(std::string detail) {
    return ClientBuildError(Kind::JournalUnsupported, std::move(detail));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // Written out only through its message.
  std::string message() const;
  friend bool operator==(const ClientBuildError&, const ClientBuildError&) = default;

 private:
  ClientBuildError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace orvalis::client
