#include "zadazi/appstate/errors.h"

#include <gtest/gtest.h>

namespace zadazi::appstate {
namespace {

using base::DynError;
using base::ErrorRef;
using Kind = AppStateError::Kind;

TEST(AppStateErrorTest, EveryKindWithItsTexts) {
  struct Case {
    AppStateError error;
    std::string_view message, debug;
  } cases[] = {
      {Kind::MissingPreviousSetValueOperation, "missing value MAC of previous SET operation",
       "MissingPreviousSetValueOperation"},
      {Kind::MismatchingLTHash, "mismatching LTHash", "MismatchingLTHash"},
      {Kind::MismatchingContentMAC, "mismatching content MAC", "MismatchingContentMAC"},
      {Kind::MismatchingIndexMAC, "mismatching index MAC", "MismatchingIndexMAC"},
      {Kind::KeyNotFound, "didn't find app state key", "KeyNotFound"},
      {Kind::MissingValueBlob, "missing value blob in record", "MissingValueBlob"},
      {Kind::ValueBlobTooShort, "value blob too short (need at least 48 bytes for IV + MAC)", "ValueBlobTooShort"},
      {Kind::DecryptionFailed, "decryption failed", "DecryptionFailed"},
      {Kind::DecodeFailed, "failed to decode protobuf", "DecodeFailed"},
      {Kind::MissingIndexMAC, "missing index MAC in record", "MissingIndexMAC"},
      {Kind::MissingKeyId, "missing key ID in record", "MissingKeyId"},
      {Kind::SnapshotMACMismatch, "snapshot MAC mismatch", "SnapshotMACMismatch"},
      {Kind::SnapshotMACMissing, "snapshot MAC missing", "SnapshotMACMissing"},
      {Kind::PatchSnapshotMACMismatch, "patch snapshot MAC mismatch", "PatchSnapshotMACMismatch"},
      {Kind::PatchMACMismatch, "patch MAC mismatch", "PatchMACMismatch"},
      {AppStateError::patch_version_mismatch(7, 9), "patch version mismatch: expected 7, got 9",
       "PatchVersionMismatch { expected: 7, got: 9 }"},
      {Kind::DuplicateIndexInPatch, "duplicate index within a single patch", "DuplicateIndexInPatch"},
      {AppStateError::unsupported_syncd_operation(-3), "unsupported syncd operation -3 in patch",
       "UnsupportedSyncdOperation(-3)"},
  };
  static_assert(std::size(cases) == static_cast<std::size_t>(Kind::UnsupportedSyncdOperation) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    ErrorRef r = ErrorRef::of(c.error);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.debug_string(), c.debug);
    EXPECT_FALSE(r.source());
    DynError d = c.error;  // core, client and application take it as a DynError
    EXPECT_EQ(d.alternate(), c.message);
    ASSERT_NE(d.downcast_ref<AppStateError>(), nullptr);
    EXPECT_EQ(*d.downcast_ref<AppStateError>(), c.error);
  }
}

TEST(CommittedMutationsErrorTest, MessageIsTheInnerFailureAndDebugNamesTheFields) {
  HashState state;
  state.version = 12;
  state.index_value_map["k"] = {1, 2};
  CommittedMutationsError e{std::vector<Mutation>(3), state, WAPatchName::RegularHigh,
                            base::add_context("applying", AppStateError(Kind::MismatchingLTHash))};
  ErrorRef r = ErrorRef::of(e);
  EXPECT_EQ(r.message(), "applying");
  EXPECT_EQ(base::chain_text(r), "applying: applying: mismatching LTHash");
  const std::string debug = r.debug_string();
  EXPECT_EQ(debug.rfind("CommittedMutationsError { mutations: 3, state: HashState { version: 12, hash: 0000", 0), 0u)
      << debug;
  EXPECT_NE(debug.find("index_value_map: 1 entries, mac_mismatch_fatal: false, bootstrapped: false }, "
                       "collection: RegularHigh, source: applying\n\nCaused by:\n    mismatching LTHash }"),
            std::string::npos)
      << debug;
  DynError d = std::move(e);
  EXPECT_NE(base::find_in_chain<AppStateError>(d), nullptr);
}

TEST(AppStateNamedErrorTest, NamesCodesAndMessages) {
  struct Case {
    AppStateNamedError error;
    std::string_view debug;
  } cases[] = {
      {{AppStateNamedError::Name::SyncdFatalError, "MISSING_PATCH_MAC", "patch has no MAC"},
       "SyncdFatalError { code: Some(\"MISSING_PATCH_MAC\"), message: \"patch has no MAC\" }"},
      {{AppStateNamedError::Name::TypeError, std::nullopt, "not a patch"},
       "TypeError { code: None, message: \"not a patch\" }"},
      {{AppStateNamedError::Name::DecodeError, std::nullopt, "bad bytes"},
       "DecodeError { code: None, message: \"bad bytes\" }"},
  };
  for (const auto& c : cases) {
    DynError d = c.error;
    EXPECT_EQ(d.message(), c.error.text);
    EXPECT_EQ(d.structure_string(), c.debug);
  }
}

TEST(WAPatchNameTest, ExactNamesOnly) {
  struct Case {
    std::string_view text;
    WAPatchName want;
  } cases[] = {
      {"critical_block", WAPatchName::CriticalBlock},
      {"critical_unblock_low", WAPatchName::CriticalUnblockLow},
      {"regular", WAPatchName::Regular},
      {"regular_high", WAPatchName::RegularHigh},
      {"regular_low", WAPatchName::RegularLow},
      {"Regular", WAPatchName::Unknown},
      {"regular ", WAPatchName::Unknown},
      {"", WAPatchName::Unknown},
      {"regular_lowest", WAPatchName::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(patch_name_from_name(c.text), c.want);
    if (c.want != WAPatchName::Unknown) {
      EXPECT_EQ(collection_name(c.want), c.text);
    }
  }
  EXPECT_EQ(collection_name(WAPatchName::Unknown), std::nullopt);
  EXPECT_EQ(debug_name(WAPatchName::CriticalUnblockLow), "CriticalUnblockLow");
  EXPECT_EQ(debug_name(WAPatchName::Unknown), "Unknown");
}

}  // namespace
}  // namespace zadazi::appstate
