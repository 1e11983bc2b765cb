#include "velmora/archive/failures.h"

#include <gtest/gtest.h>

#include "zadazi/base/io_error.h"

namespace velmora::archive {
namespace {

using zadazi::base::DynError;
using zadazi::base::IoError;
using zadazi::base::IoErrorKind;

// Stands in for the database binding's error.
struct EngineError {
  std::string message() const { return "file is not a database"; }
};

TEST(ArchiveFailuresTest, ContextsKeepTheirCause) {
  struct Case {
    DynError (*make)(DynError);
    std::string_view text;
    bool engine;  // over the database engine's error, else an I/O error
  } cases[] = {
      {key_generation_failed, "Could not generate an archive key", false},
      {encryption_unsupported, "This build does not support encrypted archives", true},
      {keyring_key_rejected, "The archive could not be unlocked with its OS keyring key", true},
      {encrypted_copy_not_moved, "Could not replace the archive with its encrypted copy", false},
      {attachment_unreadable, "An attachment could not be read; try exporting without attachments", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DynError cause = c.engine ? DynError(EngineError{}) : DynError(IoError(IoErrorKind::NotFound));
    const std::string cause_text = cause.message();
    DynError e = c.make(std::move(cause));
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.alternate(), std::string(c.text) + ": " + cause_text);
    if (c.engine) {
      EXPECT_NE(zadazi::base::find_in_chain<EngineError>(e), nullptr);
    } else {
      ASSERT_NE(zadazi::base::find_in_chain<IoError>(e), nullptr);
      EXPECT_EQ(zadazi::base::find_in_chain<IoError>(e)->kind(), IoErrorKind::NotFound);
    }
  }
  DynError unreadable = archived_message_unreadable();
  EXPECT_EQ(unreadable.alternate(), "An archived message could not be read");
  EXPECT_FALSE(unreadable.view().source());
}

}  // namespace
}  // namespace velmora::archive
