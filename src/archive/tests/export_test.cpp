#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "archive_fixture.h"
#include "velmora/archive/chat_export.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::kChat;
using testing::text_message;
namespace fs = std::filesystem;

constexpr std::string_view kHeader =
    "Velmora chat export: Ann Lee\nTimes are UTC. Only locally saved messages are included.\nNo history or attachments "
    "were downloaded for this export.\n\n";

class ExportTest : public ArchiveTest {
 protected:
  void SetUp() override {
    archive_.emplace(open());
    ASSERT_THAT(archive_->ensure_chat(kChat, "Ann\nLee"), testing::IsOk());
    fs::create_directories(out_);
  }
  Archive& archive() { return *archive_; }
  void file(const StoredMessage& m) { ASSERT_THAT(archive().store_message(m), testing::IsOk()); }
  Result<ExportCounts> run(const fs::path& destination, bool zip, const ExportProgress& progress = {}) {
    return export_chat(archive().connection(), kChat, destination, zip, cancel_, progress);
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(out_)) {
      if (e.path().filename().string().starts_with(".velmora-export-")) out.push_back(e.path().string());
    }
    return out;
  }
  std::optional<Archive> archive_;
  fs::path out_ = dir_ / "out";
  std::atomic<bool> cancel_{false};
};

TEST_F(ExportTest, WritesTheHeaderAndOneLinePerMessageInArchiveOrder) {
  auto mine = text_message(kChat, "2", 60, "line one\nline two", true);
  mine.sender_name = "Me";
  mine.edited = true;
  file(mine);
  auto theirs = text_message(kChat, "1", 0, "hello");
  theirs.sender_name = "";
  file(theirs);
  auto place = text_message(kChat, "3", 86399, "");
  place.content = content::kind::Location{52.5, 13.25, std::nullopt, std::nullopt};
  file(place);
  auto poll = text_message(kChat, "4", 86400, "");
  poll.content = content::kind::Poll{"Lunch?", {}, {}};
  file(poll);
  auto doc = text_message(kChat, "5", 86401, "");
  doc.content = content::kind::Document{content::Media{"application/pdf", 1, {}, {}, {}, "/nowhere/a.pdf"}, "", {}, {}};
  file(doc);
  std::vector<ExportCounts> progress;
  auto counts = run(out_ / "chat.txt", false, [&](const ExportCounts& c) { progress.push_back(c); });
  ASSERT_THAT(counts, testing::IsOk());
  EXPECT_EQ(counts->messages, 5u);
  EXPECT_EQ(progress.size(), 1u);
  EXPECT_EQ(velmora_test::read_file(out_ / "chat.txt"),
            std::string(kHeader) +
                "01/01/1970, 00:00:00 - 15550001: hello\n"
                "01/01/1970, 00:01:00 - You: line one\nline two [edited]\n"
                "01/01/1970, 23:59:59 - 15550001: Location: \n\nhttps://maps.google.com/?q=52.5,13.25\n"
                "02/01/1970, 00:00:00 - 15550001: Poll: Lunch?\n\n"
                "02/01/1970, 00:00:01 - 15550001: Document: \n"
                "   (attachment omitted)\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExportTest, AnEmptyChatHasTheHeaderOnlyAndNoProgress) {
  int calls = 0;
  auto counts = run(out_ / "empty.txt", false, [&](const ExportCounts&) { ++calls; });
  ASSERT_THAT(counts, testing::IsOk());
  EXPECT_EQ(*counts, ExportCounts{});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(velmora_test::read_file(out_ / "empty.txt"), kHeader);
}

TEST_F(ExportTest, FailuresLeaveTheDestinationAsItWasAndNoTemporaryFiles) {
  file(text_message(kChat, "1", 1, "x"));
  std::ofstream(out_ / "chat.txt") << "earlier";
  cancel_ = true;
  auto cancelled = run(out_ / "chat.txt", true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Export cancelled");
  cancel_ = false;
  ASSERT_THAT(archive().set_locked("15550001@s.whatsapp.net", true, 1), testing::IsOk());
  auto locked = run(out_ / "chat.txt", false);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "Locked chats cannot be exported");
  auto unknown = export_chat(archive().connection(), "nobody", out_ / "chat.txt", false, cancel_, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "This chat is no longer available");
  EXPECT_EQ(velmora_test::read_file(out_ / "chat.txt"), "earlier");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExportTest, ZipHoldsTheFilesUnderSafeNamesAndTheTextLast) {
  const fs::path media = dir_ / "media";
  fs::create_directories(media);
  std::ofstream(media / "photo.jpg") << "jpeg bytes";
  std::ofstream(media / "evil.pdf") << "pdf bytes";
  auto photo = text_message(kChat, "1", 1, "");
  photo.content = content::kind::Image{"look", content::Media{"image/jpeg", 1, {}, {}, {}, media / "photo.jpg"}, {}};
  file(photo);
  auto doc = text_message(kChat, "2", 2, "");
  doc.content = content::kind::Document{
      content::Media{"application/pdf", 1, {}, {}, {}, media / "evil.pdf"}, "../../etc/passwd", {}, {}};
  file(doc);
  auto gone = text_message(kChat, "3", 3, "");
  gone.content = content::kind::Audio{content::Media{"audio/ogg", 1, {}, {}, {}, media / "missing.ogg"}, {}, true, {}};
  file(gone);
  auto counts = run(out_ / "chat.zip", true);
  ASSERT_THAT(counts, testing::IsOk());
  EXPECT_EQ(*counts, (ExportCounts{3, 2, 1}));

  int error = 0;
  zip_t* z = zip_open((out_ / "chat.zip").c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.emplace_back(zip_get_name(z, i, 0));
  EXPECT_EQ(names, (std::vector<std::string>{"media/000001-photo.jpg", "media/000002-_.._etc_passwd", "_chat.txt"}));
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "media/000001-photo.jpg", 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
  ASSERT_EQ(zip_stat(z, "_chat.txt", 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  std::string text(st.size, '\0');
  zip_file_t* f = zip_fopen(z, "_chat.txt", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zip_fread(f, text.data(), text.size()), static_cast<zip_int64_t>(text.size()));
  zip_fclose(f);
  zip_close(z);
  EXPECT_NE(text.find("  media/000001-photo.jpg (file attached)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  missing.ogg (attachment unavailable)\n"), std::string::npos) << text;
  EXPECT_TRUE(leftovers().empty());
}

TEST(ExportNames, SanitisedEntryNames) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "attachment"},
      {" . .. ", "attachment"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there", "tab_here"},
      {std::string(300, 'x'), std::string(100, 'x')},
      {std::string(150, 'e') + "\xc3\xa9", std::string(100, 'e')},
      {"..hidden", "hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitized_entry_name(c.in), c.out) << c.in;
  EXPECT_EQ(export_time(0), std::optional<std::string>("01/01/1970, 00:00:00"));
  EXPECT_EQ(export_time(253402207201LL), std::nullopt);
  EXPECT_EQ(map_link(-33.0, 151.2093), "https://maps.google.com/?q=-33,151.2093");
}

}  // namespace
}  // namespace velmora::archive
