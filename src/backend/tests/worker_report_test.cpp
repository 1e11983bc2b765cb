// Upload progress reports: copies of the upload's texts, its very cancel flag, its transfer id, and the
// arguments passed through unchanged.
#include "velmora/backend/worker_report.h"

#include <gtest/gtest.h>

namespace velmora::backend {
namespace {

const UploadProgress& progress(const WorkerReport& report) { return std::get<UploadProgress>(report.payload); }

TEST(UploadProgressTest, ReportsCarryTheUploadAndTheArgumentsUnchanged) {
  const auto upload = UploadProgressCallback::create("15551234567@s.whatsapp.net", "/home/me/Pictures/cat.jpg");
  const WorkerReport first = (*upload)(0, std::nullopt);
  const WorkerReport later = (*upload)(42, 17);
  EXPECT_EQ(first.kind(), WorkerReport::Kind::UploadProgress);

  EXPECT_EQ(progress(first).percent, 0);
  EXPECT_EQ(progress(first).remaining, std::nullopt);  // not turned into 0
  EXPECT_EQ(progress(later).percent, 42);
  EXPECT_EQ(progress(later).remaining, 17u);
  for (const WorkerReport* r : {&first, &later}) {
    EXPECT_EQ(progress(*r).transfer_id, upload->transfer_id());
    EXPECT_EQ(progress(*r).chat_key, "15551234567@s.whatsapp.net");
    EXPECT_EQ(progress(*r).file_name, "cat.jpg");
    EXPECT_EQ(progress(*r).cancel.get(), upload->cancel_flag().get());
  }
  // Separately owned texts.
  EXPECT_NE(progress(first).chat_key.data(), progress(later).chat_key.data());
  EXPECT_NE(progress(first).chat_key.data(), upload->chat_key().data());

  // Cancelling through a report reaches the upload's own flag.
  progress(later).cancel->store(true);
  EXPECT_TRUE(upload->cancel_flag()->load());
  EXPECT_EQ(upload->chat_key(), "15551234567@s.whatsapp.net");
}

TEST(UploadProgressTest, UploadsGetConsecutiveIdsAndMayHaveNoFileName) {
  const auto a = UploadProgressCallback::create("chat", "");
  const auto b = UploadProgressCallback::create("chat", "clip.mp4");
  EXPECT_GE(a->transfer_id(), 1u);
  EXPECT_EQ(b->transfer_id(), a->transfer_id() + 1);
  EXPECT_EQ(progress((*a)(0, std::nullopt)).file_name, "");
  EXPECT_EQ(progress((*b)(0, std::nullopt)).file_name, "clip.mp4");
}

}  // namespace
}  // namespace velmora::backend
