// The clipboard's other forms on a private X server: what one owner offers another connection lists and
// reads whole (a megabyte included), and a later owner takes the clipboard over.
#include "platform/os/x11_clipboard.h"

#include <gtest/gtest.h>

#include "platform/gui/testing/xvfb.h"

namespace platform::os {
namespace {

TEST(X11ClipboardTest, OfferedFormsAreListedAndReadWholeAndALaterOwnerTakesOver) {
  auto x = platform::gui::testing::XvfbServer::start();
  ASSERT_TRUE(x.has_value()) << x.error();
  auto owner = X11Clipboard::open();
  ASSERT_TRUE(owner.has_value()) << owner.error();
  auto reader = X11Clipboard::open();
  ASSERT_TRUE(reader.has_value()) << reader.error();

  EXPECT_FALSE((*reader)->read("image/png").has_value());

  std::vector<std::uint8_t> picture(1 << 20);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7);
  const std::string list = "file:///tmp/a.txt\r\nfile:///tmp/b%20c.txt\r\n";
  ASSERT_TRUE((*owner)->offer({{"image/png", picture}, {"text/uri-list", {list.begin(), list.end()}}}).has_value());

  auto targets = (*reader)->targets();
  ASSERT_TRUE(targets.has_value()) << targets.error();
  EXPECT_NE(std::find(targets->begin(), targets->end(), "image/png"), targets->end());
  EXPECT_NE(std::find(targets->begin(), targets->end(), "text/uri-list"), targets->end());
  auto got = (*reader)->read("image/png");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, picture);
  auto files = (*reader)->read("text/uri-list");
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(std::string(files->begin(), files->end()), list);
  EXPECT_FALSE((*reader)->read("image/jpeg").has_value());

  const std::vector<std::uint8_t> other = {1, 2, 3};
  ASSERT_TRUE((*reader)->offer({{"image/png", other}}).has_value());
  auto now = (*owner)->read("image/png");
  ASSERT_TRUE(now.has_value()) << now.error();
  EXPECT_EQ(*now, other);
}

}  // namespace
}  // namespace platform::os
