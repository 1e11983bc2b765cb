#include "zadazi/voip/media_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zadazi/base/dyn_error.h"

namespace zadazi::voip {
namespace {

struct Row {
  base::DynError error;
  std::string_view message;
  std::string_view debug;
};

TEST(CallMediaErrorsTest, MessagesAndNamesInVariantOrder) {
  using CE = CeltEscapeError;
  using MF = MultiframeError;
  const Row rows[] = {
      {CodecSwitchError::NoMediaPlane, "the call has no media plane", "NoMediaPlane"},
      {CodecSwitchError::IncompatibleCodecs,
       "only the MLOW/Opus pair that shares one RTP timing can be swapped mid-call", "IncompatibleCodecs"},
      {CodecSwitchError::Latched, "the codec changed too many times; the decision is latched", "Latched"},
      {CE{CE::Kind::EmptyPacket}, "empty Opus packet", "EmptyPacket"},
      {CE::not_celt_only(3), "Opus config 3 is not CELT-only", "NotCeltOnly(3)"},
      {CE::not_celt_only(255), "Opus config 255 is not CELT-only", "NotCeltOnly(255)"},
      {CE{CE::Kind::InvalidFramePacking}, "invalid Opus frame packing", "InvalidFramePacking"},
      {CE{CE::Kind::NotCeltEscape}, "packet is not an MLOW CELT escape", "NotCeltEscape"},
      {CodecFrameError::InvalidPayload, "the payload is not valid for this codec", "InvalidPayload"},
      {CodecFrameError::UnsupportedFrameSize, "the frame size is not one this codec accepts", "UnsupportedFrameSize"},
      {MF{MF::Kind::TruncatedHeader}, "the envelope ended before its header did", "TruncatedHeader"},
      {MF::frame_count(0), "frame count 0 is outside 1..=18", "FrameCount(0)"},
      {MF::frame_count(19), "frame count 19 is outside 1..=18", "FrameCount(19)"},
      {MF{MF::Kind::FrameOverrun}, "a declared frame length runs past the end of the envelope", "FrameOverrun"},
      {MF{MF::Kind::EmptySubFrame}, "a sub-frame is empty", "EmptySubFrame"},
      {RedPacketError::PktSizeZero, "PktSizeZero", "PktSizeZero"},
      {RedPacketError::HeaderTooShort, "HeaderTooShort", "HeaderTooShort"},
      {RedPacketError::RedundantTooShort, "RedundantTooShort", "RedundantTooShort"},
      {RedPacketError::MainTooShort, "MainTooShort", "MainTooShort"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.view().debug_string(), row.debug) << row.message;
    EXPECT_FALSE(row.error.view().source()) << row.message;
  }
  EXPECT_EQ(static_cast<int>(CE::Kind::NotCeltEscape), 3);
  EXPECT_EQ(static_cast<int>(MF::Kind::EmptySubFrame), 3);
  EXPECT_EQ(static_cast<int>(RedPacketError::MainTooShort), 3);
}

}  // namespace
}  // namespace zadazi::voip
