#include "orvalis/core/lifecycle_errors.h"

#include <gtest/gtest.h>

#include "orvalis/core/client_build_error.h"
#include "orvalis/core/connect_failure.h"
#include "orvalis/core/session_phase_error.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using zadazi::base::DynError;
using zadazi::base::ErrorRef;
using zadazi::noise::HandshakeError;

std::vector<std::string> chain_of(ErrorRef e) {
  std::vector<std::string> out;
  for (ErrorRef link : zadazi::base::chain(e)) out.push_back(link.message());
  return out;
}

TEST(ClientHandshakeErrorTest, EveryKindWithItsTexts) {
  using K = ClientHandshakeError::Kind;
  struct Case {
    ClientHandshakeError error;
    std::string message, debug;
    std::vector<std::string> chain;
  };
  Case cases[] = {
      {K::MobileDeviceRequiresProfile,
       "Mobile-bound devices require an explicitly configured mobile handshake",
       "MobileDeviceRequiresProfile",
       {}},
      {ClientHandshakeError::transport(zadazi::base::add_context("dial", zadazi::base::make_error("refused"))),
       "Transport error: dial",
       "Transport(dial\n\nCaused by:\n    refused)",
       {"dial", "refused"}},
      {ClientHandshakeError::core(HandshakeError::incomplete()),
       "Core handshake error: Handshake response is missing required parts",
       "Core(" + ErrorRef::of(HandshakeError::incomplete()).debug_string() + ")",
       {"Handshake response is missing required parts"}},
      {K::Timeout, "Timed out waiting for handshake response", "Timeout", {}},
      {K::StreamClosed, "Transport event stream closed before handshake completed", "StreamClosed", {}},
      {K::Disconnected, "Disconnected during handshake", "Disconnected", {}},
      {ClientHandshakeError::unexpected_event("DataReceived"),
       "Unexpected event during handshake: DataReceived",
       "UnexpectedEvent(\"DataReceived\")",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    ErrorRef r = ErrorRef::of(c.error);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.debug_string(), c.debug);
    std::vector<std::string> want{c.message};
    want.insert(want.end(), c.chain.begin(), c.chain.end());
    EXPECT_EQ(chain_of(r), want);
  }
}

TEST(LifecycleErrorTest, EveryKindWithItsTexts) {
  using K = LifecycleError::Kind;
  struct Case {
    LifecycleError error;
    std::string message, debug;
    std::size_t links;
  };
  Case cases[] = {
      {K::InvalidSessionRole, "persisted session role does not match the configured client", "InvalidSessionRole", 1},
      {K::AlreadyConnected, "client is already connected", "AlreadyConnected", 1},
      {K::NotActivated, "client construction did not activate", "NotActivated", 1},
      {K::Shutdown, "client has been shut down", "Shutdown", 1},
      {K::Paused, "client is paused", "Paused", 1},
      {LifecycleError::timeout(ConnectStage::VersionFetch, 20s), "version fetch timed out after 20s",
       "Timeout { stage: VersionFetch, timeout: 20s }", 1},
      {LifecycleError::timeout(ConnectStage::Transport, 1500ms), "transport connect timed out after 1.5s",
       "Timeout { stage: Transport, timeout: 1.5s }", 1},
      {LifecycleError::timeout(ConnectStage::Socket, 250ms), "socket wait timed out after 250ms",
       "Timeout { stage: Socket, timeout: 250ms }", 1},
      {LifecycleError::timeout(ConnectStage::Ready, 7ns), "connection wait timed out after 7ns",
       "Timeout { stage: Ready, timeout: 7ns }", 1},
      // The wrapped failure stays out of the message and is reached through the chain.
      {LifecycleError::version(zadazi::base::make_error("HTTP request to x failed: y")),
       "failed to resolve app version", "Version(HTTP request to x failed: y)", 2},
      {LifecycleError::transport(zadazi::base::make_error("refused")), "failed to open transport", "Transport(refused)",
       2},
      {LifecycleError::handshake(ClientHandshakeError::core(HandshakeError::invalid_key_length())),
       "Core handshake error: Invalid key length",
       "Handshake(Core(" + ErrorRef::of(HandshakeError::invalid_key_length()).debug_string() + "))", 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    ErrorRef r = ErrorRef::of(c.error);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.debug_string(), c.debug);
    EXPECT_EQ(chain_of(r).size(), c.links);
  }
  // Handshake writes the handshake error's message alone and names it as its source.
  LifecycleError h = LifecycleError::handshake(ClientHandshakeError::core(HandshakeError::invalid_key_length()));
  ErrorRef src = ErrorRef::of(h).source();
  ASSERT_TRUE(src.is<ClientHandshakeError>());
  EXPECT_TRUE(src.source().is<HandshakeError>());
  DynError d = std::move(h);
  EXPECT_EQ(d.alternate(),
            "Core handshake error: Invalid key length: Core handshake error: Invalid key length: "
            "Invalid key length");
}

TEST(MessageLoopErrorTest, Texts) {
  EXPECT_EQ(MessageLoopError::not_connected().message(), "cannot start message loop: not connected");
  EXPECT_EQ(MessageLoopError::no_noise_socket().message(), "cannot start message loop: no noise socket");
  EXPECT_EQ(MessageLoopError::transport(DisconnectReason::stream_ended()).message(),
            "transport disconnected: stream ended (EOF)");
  EXPECT_EQ(MessageLoopError::event_channel_closed().message(), "transport event channel closed");
}

TEST(SpawnCanceledTest, MarkerTexts) {
  DynError d = SpawnCanceled{};
  EXPECT_EQ(d.message(), "spawned task did not produce a result (panic or runtime shutdown)");
  EXPECT_EQ(d.structure_string(), "SpawnCanceled");
  EXPECT_FALSE(d.view().source());
}

TEST(SessionPhaseErrorTest, NamesOfTheValues) {
  constexpr std::string_view kNames[] = {"Shutdown",
                                         "Paused",
                                         "AlreadyDriving",
                                         "AlreadyConnecting",
                                         "AlreadyConnected",
                                         "CleanupRequired",
                                         "AlreadyCleaning",
                                         "StaleCompletion",
                                         "InvalidTransition",
                                         "GenerationExhausted",
                                         "InvalidBackoffSample"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    DynError d = static_cast<SessionPhaseError>(i);
    EXPECT_EQ(d.structure_string(), kNames[i]);
    EXPECT_EQ(d.message(), message(static_cast<SessionPhaseError>(i)));
  }
}

TEST(ConnectFailureReasonTest, CodesAndStanzas) {
  using K = ConnectFailureReason::Kind;
  struct Code {
    std::int32_t code;
    K kind;
    std::string_view debug;
  } codes[] = {
      {400, K::Generic, "Generic"},
      {401, K::LoggedOut, "LoggedOut"},
      {402, K::TempBanned, "TempBanned"},
      {403, K::AccountLocked, "AccountLocked"},
      {404, K::Unknown, "Unknown(404)"},
      {405, K::ClientOutdated, "ClientOutdated"},
      {406, K::UnknownLogout, "UnknownLogout"},
      {409, K::BadUserAgent, "BadUserAgent"},
      {413, K::CatExpired, "CatExpired"},
      {414, K::CatInvalid, "CatInvalid"},
      {415, K::NotFound, "NotFound"},
      {418, K::ClientUnknown, "ClientUnknown"},
      {500, K::InternalServerError, "InternalServerError"},
      {501, K::Experimental, "Experimental"},
      {502, K::Unknown, "Unknown(502)"},
      {503, K::ServiceUnavailable, "ServiceUnavailable"},
      {999, K::Unknown, "Unknown(999)"},
  };
  for (const auto& c : codes) {
    auto r = ConnectFailureReason::from_code(c.code);
    EXPECT_EQ(r.kind(), c.kind) << c.code;
    EXPECT_EQ(r.debug_string(), c.debug);
    EXPECT_EQ(r.code(), c.code);
  }
  // Declaration order: UnknownLogout before ClientOutdated.
  EXPECT_LT(static_cast<int>(K::UnknownLogout), static_cast<int>(K::ClientOutdated));

  using zadazi::binary::NodeBuilder;
  struct Stanza {
    std::optional<std::string> reason;
    std::string_view debug;
  } stanzas[] = {
      {"401", "LoggedOut"}, {"406", "UnknownLogout"}, {"404", "Unknown(404)"},       {std::nullopt, "Unknown(0)"},
      {"-5", "Unknown(0)"}, {"abc", "Unknown(0)"},    {"99999999999", "Unknown(0)"},
  };
  for (const auto& s : stanzas) {
    NodeBuilder b("failure");
    if (s.reason) b.attrs({{"reason", *s.reason}});
    EXPECT_EQ(ConnectFailureReason::from_stanza(b.build()).debug_string(), s.debug) << s.reason.value_or("none");
  }
  EXPECT_TRUE(ConnectFailureReason::from_code(403).is_logged_out());
  EXPECT_FALSE(ConnectFailureReason::from_code(402).is_logged_out());
}

TEST(ConnectFailureReasonTest, TempBanReasons) {
  struct Case {
    std::int64_t code;
    std::uint8_t reason;
  } cases[] = {{101, 0}, {102, 1}, {103, 2}, {104, 3}, {105, 5}, {106, 4}, {107, 5}, {0, 5}};
  for (const auto& c : cases) EXPECT_EQ(temp_ban_reason(c.code), c.reason) << c.code;
}

TEST(ClientStatesTest, Names) {
  EXPECT_EQ(debug_string(SupervisionState::Reachable), "Reachable");
  EXPECT_EQ(debug_string(SupervisionState::Reconnecting), "Reconnecting");
  EXPECT_EQ(debug_string(SupervisionState::Paused), "Paused");
  EXPECT_EQ(debug_string(SupervisionState::Unsupervised), "Unsupervised");
  EXPECT_EQ(debug_string(SupervisionState::Finished), "Finished");
  EXPECT_EQ(debug_string(ShutdownStepOutcome::Completed), "Completed");
  EXPECT_EQ(debug_string(ShutdownStepOutcome::Failed), "Failed");
  EXPECT_EQ(debug_string(ShutdownStepOutcome::TimedOut), "TimedOut");
  EXPECT_EQ(debug_string(ShutdownStepOutcome::Unobserved), "Unobserved");
}

TEST(ClientBuildErrorTest, EveryKindWithItsText) {
  using K = ClientBuildError::Kind;
  struct Case {
    ClientBuildError error;
    std::string_view message;
  } cases[] = {
      {ClientBuildError::invalid_mobile_session("no profile"), "invalid mobile session configuration: no profile"},
      {K::MissingRuntime, "missing async runtime"},
      {K::InstanceClockUnsupported, "an instance clock requires the instance-clock SDK feature"},
      {K::InstanceClockMismatch, "runtime and storage must share the same instance clock"},
      {K::InvalidInstanceClock, "invalid instance clock"},
      {K::MissingPersistenceManager, "missing persistence manager"},
      {K::MissingTransportFactory, "missing transport factory"},
      {K::MissingHttpClient, "missing HTTP client"},
      {K::ZeroSaverInterval, "background saver interval must be greater than zero"},
      {ClientBuildError::journal_unsupported("memory backend"),
       "the configured backend does not support the pending-inbound journal required by durability hooks: memory "
       "backend"},
      {K::VoipBackendAlreadyInstalled, "a VoIP media backend is already installed on this client"},
  };
  static_assert(std::size(cases) == static_cast<std::size_t>(K::VoipBackendAlreadyInstalled) + 1);
  for (const auto& c : cases) {
    DynError d = c.error;
    EXPECT_EQ(d.message(), c.message);
    EXPECT_EQ(d.structure_string(), c.message);  // written out only through its message
  }
}

}  // namespace
}  // namespace orvalis::client
