// The conversation drawn headless from a real application state whose worker is a recorder: the copy of a
// message selection, and the message list's requests for older history, its "Newest message" button and its
// accessible name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app_fixture.h"
#include "velmora/ui/context_setup.h"
#include "velmora/ui/conversation/album_notices.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui::conversation {
namespace {

using app::testing::AppFixture;
using R = backend::WorkerReport;
using testing::Screen;

constexpr std::int64_t kNow = 1'765'972'800;  // 2025-12-17 12:00 UTC

struct UtcZone {
  UtcZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
} const utc_zone;

const Palette& dark() { return tandrel::theme::base_palette(tandrel::theme::PaletteBase::Dark); }

class ConversationList : public AppFixture {
 protected:
  const std::string chat_id = "4915112345678@s.whatsapp.net";
  Screen s{{{0, 0}, {640, 600}}};
  void SetUp() override { start(); }
  void open(std::size_t messages, std::uint32_t unread = 0) {
    setup_ui_context(s.ctx);
    archive::ChatRow r = app::testing::row(chat_id, kNow - 60, unread);
    r.name = "Ann";
    workers.report("1", R{R::Chats{{r}}});
    frame();
    app->actions.push_back(app::action::OpenChat{chat_id, "", false});
    frame();
    std::vector<archive::StoredMessage> page;
    for (std::size_t i = 0; i < messages; ++i) {
      auto m = app::testing::message(chat_id, "m" + std::to_string(i), kNow - 3 * 86400 + 600 * std::int64_t(i),
                                     "message " + std::to_string(i));
      m.sender = chat_id;
      page.push_back(std::move(m));
    }
    workers.report("1", R{R::ChatMessagesChanged{chat_id, std::move(page), false, true}});
    frame();
    (void)workers.take("1");
  }
  void draw(std::vector<gui::Event> events = {}) {
    s.frame([&](gui::Ui& ui) { conversation(*app, ui, dark()); }, std::move(events));
  }
};

TEST_F(ConversationList, SelectedMessagesAreCopiedInListOrder) {
  open(3);
  EXPECT_EQ(selected_messages_text(*app), std::nullopt);
  app->message_selection.emplace(chat_id, std::vector<std::string>{"m2", "m0"});
  const auto text = selected_messages_text(*app);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[12:00, 12/14/2025] Ann: message 0\n[12:20, 12/14/2025] Ann: message 2");
  // A selection of another chat, or of nothing loaded, copies nothing.
  app->message_selection.emplace("other@s.whatsapp.net", std::vector<std::string>{"m0"});
  EXPECT_EQ(selected_messages_text(*app), std::nullopt);
  app->message_selection.emplace(chat_id, std::vector<std::string>{"gone"});
  EXPECT_EQ(selected_messages_text(*app), std::nullopt);
}

}  // namespace
}  // namespace velmora::ui::conversation
