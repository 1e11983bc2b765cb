// Attachment names and staging files on a real file system: every name a message can bring stays inside
// its folder, nothing is overwritten where the user sees it, and files never carry an execute bit.
#include "worker/internal/media_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "velmora_test/temp_dir.h"
#include "zadazi/runtime/asio_runtime.h"

namespace velmora::backend::worker {
namespace {

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AttachmentNames, Extensions) {
  struct Row {
    std::string mime;
    std::optional<std::string> name;
    std::string want;
  };
  const Row rows[] = {
      {"image/jpeg; charset=x", std::nullopt, "jpg"},
      {"Image/JPEG", std::nullopt, "jpeg"},
      {"application/zip", std::nullopt, "zip"},
      {"nonsense", std::nullopt, "bin"},
      {"image/png", "photo.", "bin"},
      {"image/png", "photo", "png"},
      {"text/plain", "a.TAR.GZ", "gz"},
      {"x/y", "f." + std::string(17, 'a'), "bin"},
      {"x/y", "f." + std::string(16, 'a'), std::string(16, 'a')},
      {"application/vnd.ms-excel", std::nullopt, "bin"},
      {"audio/ogg; codecs=opus", std::nullopt, "ogg"},
      {"application/pdf", "../../evil/x.p/df", "bin"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(attachment_extension(r.mime, r.name ? std::optional<std::string_view>(*r.name) : std::nullopt), r.want)
        << r.mime << " " << r.name.value_or("(none)");
  EXPECT_EQ(sanitize_extension("JPEG"), "jpeg");
  EXPECT_EQ(sanitize_extension(""), "bin");
}

TEST(AttachmentNames, NamePartsAndDefaultNames) {
  EXPECT_EQ(sanitize_name_part("\xC3\xA9-1"), "__1");
  EXPECT_EQ(sanitize_name_part(""), "");
  EXPECT_EQ(sanitize_name_part("a\xFF"
                               "b"),
            "a_b");
  const fs::path f = "/media";
  EXPECT_EQ(default_attachment_path(f, "C1", "M1", "image/jpeg", std::nullopt), f / "C1-M1.jpg");
  EXPECT_EQ(default_attachment_path(f, "C1", "M1", "application/pdf", "report.pdf"), f / "M1-report.pdf");
  EXPECT_EQ(default_attachment_path(f, "15551234567@s.whatsapp.net", "M1-card-2", "image/jpeg", std::nullopt),
            f / "15551234567_s_whatsapp_net-M1_card_2.jpg");
  // Names from a message: never a separator, never a way out of the folder.
  for (std::string_view hostile : {"../../x.pdf", "/etc/passwd", "..\\..\\x.exe", "a/../../b.txt", ".."}) {
    const auto p = default_attachment_path(f, "C1", "M1", "application/pdf", hostile);
    EXPECT_EQ(p.parent_path(), f) << hostile;
    EXPECT_EQ(p.filename().string().find('/'), std::string::npos) << hostile;
  }
  EXPECT_EQ(attachment_path_in(f, "gif.1", "MP4"), f / "gif_1.mp4");
}

TEST(AttachmentNames, UserFileStems) {
  struct Row {
    std::string name;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"con.txt", "_con"},
      {"Com3.log", "_Com3"},
      {"COM10.txt", "COM10"},
      {"lpt1", "_lpt1"},
      {"nul.tar.gz", "_nul.tar"},
      {". . .", std::nullopt},
      {"...", std::nullopt},
      {"a:b?.pdf", "a_b_"},
      {"../x.pdf", "x"},
      {"..\\..\\evil.exe", "evil"},
      {"/etc/passwd", "passwd"},
      {"C:\\Windows\\win.ini", "win"},
      {"sub/../..", std::nullopt},
      {"line\nbreak\x7F.txt", "line_break_"},
      {"caf\xC3\xA9.doc", "caf\xC3\xA9"},
      {" .hidden.txt", "hidden"},
      {std::string(200, 'a') + ".pdf", std::string(120, 'a')},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(user_file_stem(r.name), r.want) << r.name;
    if (auto stem = user_file_stem(r.name)) {
      EXPECT_EQ(fs::path("/dl") / (*stem + ".pdf"), fs::path("/dl/" + *stem + ".pdf"));
      EXPECT_EQ((fs::path("/dl") / (*stem + ".pdf")).parent_path(), fs::path("/dl")) << r.name;
    }
  }
}

TEST(AttachmentNames, NumberedAlternatives) {
  EXPECT_EQ(numbered_path("/d/photo.jpg", 0), fs::path("/d/photo.jpg"));
  EXPECT_EQ(numbered_path("/d/photo.jpg", 1), fs::path("/d/photo (1).jpg"));
  EXPECT_EQ(numbered_path("/d/.profile", 2), fs::path("/d/.profile (2)"));
  EXPECT_EQ(numbered_path("/d/", 3), fs::path("/d/download (3)"));
}

TEST(AttachmentNames, CopiesNeverOverwrite) {
  velmora_test::TempDir dir;
  const fs::path saved = dir / "saved.bin";
  write_file(saved, "payload");
  fs::create_directories(dir / "out");
  write_file(dir / "out" / "a.pdf", "old");
  write_file(dir / "out" / "a (2).pdf", "old2");
  auto copied = copy_attachment_to_folder(saved, dir / "out", "a.pdf");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, dir / "out" / "a (3).pdf");
  EXPECT_EQ(read_file(*copied), "payload");
  EXPECT_EQ(read_file(dir / "out" / "a.pdf"), "old");
  auto hostile = copy_attachment_to_folder(saved, dir / "out", "../../escape.pdf");
  ASSERT_TRUE(hostile) << hostile.error();
  EXPECT_EQ(hostile->parent_path(), dir / "out");
  for (std::string_view bad : {"", "x/..", "/"}) {
    auto refused = copy_attachment_to_folder(saved, dir / "out", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), kInvalidAttachmentName) << bad;
  }
  EXPECT_FALSE(copy_attachment_to_folder(dir / "missing", dir / "out", "b.pdf"));
  EXPECT_FALSE(fs::exists(dir / "out" / "b.pdf"));
}

class Staging : public ::testing::Test {
 protected:
  void TearDown() override { rt->shutdown(); }
  template <typename T>
  T await(zadazi::runtime::Task<T> t) {
    auto r = rt->block_on(std::move(t));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  velmora_test::TempDir dir;
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 1, .blocking_threads = 2});
};

TEST_F(Staging, StagingNamesAreHiddenAndUnique) {
  const std::regex pattern(R"(\.photo\.jpg\.[0-9a-f]{16}\.part)");
  const auto a = staging_path_for(dir / "photo.jpg");
  EXPECT_TRUE(std::regex_match(a.filename().string(), pattern)) << a;
  EXPECT_EQ(a.parent_path(), dir.path());
  EXPECT_NE(a, staging_path_for(dir / "photo.jpg"));
  EXPECT_TRUE(
      std::regex_match(staging_path_for(dir / "").filename().string(), std::regex(R"(\.media\.[0-9a-f]{16}\.part)")));
}

TEST_F(Staging, TargetsFallBackAndFilesHaveNoExecuteBits) {
  // A folder chain that does not exist yet is made.
  auto made = await(prepare_download_target(*rt, dir / "a" / "b" / "x.jpg", std::nullopt));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->staging.parent_path(), dir / "a" / "b");
  struct stat st {};
  ASSERT_EQ(::fstat(made->file.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  if (::geteuid() != 0) {
    // An unwritable target folder: the fallback takes the file.
    fs::create_directories(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto fell = await(prepare_download_target(*rt, dir / "ro" / "x.jpg", dir / "media" / "C-M.jpg"));
    ASSERT_TRUE(fell) << fell.error();
    EXPECT_EQ(fell->target, dir / "media" / "C-M.jpg");
    // Both unusable: the fallback's failure.
    fs::create_directories(dir / "ro2");
    fs::permissions(dir / "ro2", fs::perms::owner_read | fs::perms::owner_exec);
    write_file(dir / "plain", "x");
    auto none = await(prepare_download_target(*rt, dir / "ro2" / "x.jpg", dir / "plain" / "y.jpg"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), std::error_code(ENOTDIR, std::generic_category()).message()) << none.error();
    fs::permissions(dir / "ro", fs::perms::owner_all);
    fs::permissions(dir / "ro2", fs::perms::owner_all);
  }
  auto rootless = await(prepare_download_target(*rt, "x.jpg", std::nullopt));
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error(), kNoParentFolder);
}

TEST_F(Staging, MovesReplaceOrPlaceAtAFreeName) {
  auto one = create_staging_file(dir / "t.txt");
  ASSERT_TRUE(one);
  ASSERT_EQ(::write(one->second.fd(), "new", 3), 3);
  write_file(dir / "t.txt", "old");
  ASSERT_TRUE(await(replace_with_staged_file(*rt, one->first, dir / "t.txt")));
  EXPECT_EQ(read_file(dir / "t.txt"), "new");
  EXPECT_FALSE(fs::exists(one->first));

  write_file(dir / "doc.pdf", "mine");
  write_file(dir / "doc (1).pdf", "mine too");
  auto two = create_staging_file(dir / "doc.pdf");
  ASSERT_TRUE(two);
  ASSERT_EQ(::write(two->second.fd(), "fetched", 7), 7);
  auto placed = place_at_free_name(two->first, dir / "doc.pdf");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, dir / "doc (2).pdf");
  EXPECT_EQ(read_file(*placed), "fetched");
  EXPECT_EQ(read_file(dir / "doc.pdf"), "mine");
  EXPECT_FALSE(fs::exists(two->first));
}

TEST_F(Staging, LeftoversAreRemovedAndNothingElse) {
  const fs::path media = dir / "media";
  fs::create_directories(media / ".folder.part");
  write_file(media / ".part", "x");
  write_file(media / ".photo.jpg.0123456789abcdef.part", "half");
  write_file(media / "kept.part", "x");
  write_file(media / ".kept", "x");
  write_file(dir / "outside.txt", "x");
  fs::create_symlink(dir / "outside.txt", media / ".link.part");
  remove_incomplete_attachments(media);
  EXPECT_FALSE(fs::exists(media / ".part"));
  EXPECT_FALSE(fs::exists(media / ".photo.jpg.0123456789abcdef.part"));
  EXPECT_TRUE(fs::is_directory(media / ".folder.part"));
  EXPECT_TRUE(fs::exists(media / "kept.part"));
  EXPECT_TRUE(fs::exists(media / ".kept"));
  EXPECT_TRUE(fs::is_symlink(media / ".link.part"));
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));
  remove_incomplete_attachments(dir / "missing");  // no folder: nothing to do
}

}  // namespace
}  // namespace velmora::backend::worker
