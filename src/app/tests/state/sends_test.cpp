// Sending from the composer: staged attachments grouped into commands (only the first with the caption),
// the view-once rule, mentions turned into the service's form, text sends and edits, and the gates in front
// of the handlers.
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace velmora::app::testing {
namespace {

using backend::WorkerReport;
using R = backend::WorkerReport;
using C = backend::WorkerCommand;

StagedAttachment picture(std::uint32_t w = 10, std::uint32_t h = 10) {
  StagedAttachment a;
  a.kind = StagedAttachment::Picture;
  a.picture = {w, h, std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4)};
  return a;
}
StagedAttachment file(const char* path, StagedAttachment::Kind kind = StagedAttachment::File) {
  StagedAttachment a;
  a.kind = kind;
  a.path = path;
  return a;
}

class SendsTest : public AppFixture {
 protected:
  const std::string group = "120363@g.us";
  void open_group(std::vector<std::string> members = {"111@s.whatsapp.net", "222@s.whatsapp.net"}) {
    start();
    auto g = row(group, 1);
    g.kind = archive::ChatKind{archive::ChatKind::Group};
    g.participants = std::move(members);
    workers.report("1", WorkerReport{R::Chats{{g}}});
    frame();
    app->actions.push_back(action::OpenChat{group, "", false});
    frame();
    workers.take("1");
  }
  std::vector<backend::WorkerCommand> send_staged(std::string caption, std::vector<Mention> mentions = {}) {
    std::vector<std::pair<std::string, std::string>> m;
    for (auto& x : mentions) m.emplace_back(x.address, x.name);
    app->actions.push_back(action::SendStagedAttachments{"1", group, std::move(caption), std::move(m)});
    frame();
    return workers.take("1");
  }
};

struct GroupingRow {
  const char* what;
  std::vector<StagedAttachment> staged;
  std::vector<std::string> expected;  // "image", or "files:<count>:<media>"
};

TEST_F(SendsTest, StagedAttachmentsAreGroupedAndOnlyTheFirstCommandCarriesTheCaption) {
  const GroupingRow rows[] = {
      {"a kind-4 file between two files splits them",
       {file("/a.txt"), file("/b.mp4", StagedAttachment::Media), file("/c.txt")},
       {"files:1:0", "files:1:1", "files:1:0"}},
      {"pictures stand alone, files of one kind go together",
       {picture(), picture(), file("/a.txt"), file("/b.txt")},
       {"image", "image", "files:2:0"}},
  };
  open_group();
  for (const auto& r : rows) {
    for (const auto& s : r.staged) app->stage_attachment(s);
    app->reply_to = ReplyTarget{"q1", std::nullopt};
    const auto sent = send_staged("  look  ");
    std::vector<std::string> kinds;
    bool first = true;
    for (const auto& c : sent) {
      if (auto* p = std::get_if<C::SendImage>(&c.payload)) {
        kinds.emplace_back("image");
        EXPECT_EQ(p->caption.has_value(), first) << r.what;
        EXPECT_EQ(p->reply.has_value(), first) << r.what;
        if (first) {
          EXPECT_EQ(*p->caption, "look") << r.what;
        }
        first = false;
      } else if (auto* f = std::get_if<C::SendPhotoOrVideo>(&c.payload)) {
        kinds.push_back("files:" + std::to_string(f->files.size()) + ":" + std::to_string(f->media));
        EXPECT_EQ(f->caption.has_value(), first) << r.what;
        first = false;
      }
    }
    EXPECT_EQ(kinds, r.expected) << r.what;
    EXPECT_TRUE(app->staged.empty()) << r.what;
    EXPECT_FALSE(app->reply_to.has_value()) << r.what;
    ASSERT_FALSE(only<C::SaveDraft>(sent).empty()) << r.what;
    EXPECT_EQ(only<C::SaveDraft>(sent)[0].text, "") << r.what;
  }
  // A caption of spaces sends no caption.
  app->stage_attachment(picture());
  const auto images = only<C::SendImage>(send_staged("   "));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_FALSE(images[0].caption.has_value());
}

TEST_F(SendsTest, ViewOnceTakesOnePhotoAndARefusalKeepsEverything) {
  open_group();
  app->stage_attachment(picture());
  app->stage_attachment(picture());
  app->view_once = true;
  EXPECT_TRUE(only<C::SendImage>(send_staged("caption")).empty());
  EXPECT_EQ(app->toasts.back().text, "Not sent: view-once mode is available for one photo at a time.");
  EXPECT_EQ(app->staged.size(), 2u);
  EXPECT_TRUE(app->view_once);
  EXPECT_EQ(app->composer.text, "caption");

  app->staged.clear();
  app->stage_attachment(file("/x/photo.JPG"));
  const auto sent = only<C::SendPhotoOrVideo>(send_staged(""));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].view_once);
  EXPECT_FALSE(app->view_once);

  EXPECT_FALSE(view_once_allowed({file("/x/photo.jpg", StagedAttachment::Media)}));
  EXPECT_FALSE(view_once_allowed({file("/x/doc.pdf")}));
  EXPECT_TRUE(view_once_allowed({picture()}));
}

TEST_F(SendsTest, ALargePastedPictureAsksForAScaledPreview) {
  open_group();
  app->stage_attachment(picture(1024, 1024));
  frame();
  EXPECT_TRUE(only<C::ProcessPicture>(workers.take("1")).empty());
  const auto id = app->stage_attachment(picture(1025, 10));
  frame();
  const auto scaled = only<C::ProcessPicture>(workers.take("1"));
  ASSERT_EQ(scaled.size(), 1u);
  EXPECT_EQ(scaled[0].staged_id, id);
}

struct MentionRow {
  const char* text;
  std::vector<Mention> mentions;
  const char* expected_text;
  std::vector<std::string> expected_ids;
};

TEST_F(SendsTest, MentionsBecomeTheMembersNumbers) {
  open_group({"111@s.whatsapp.net", "222@s.whatsapp.net"});
  const MentionRow rows[] = {
      {"hi @Ann, come", {{"111@s.whatsapp.net", "Ann"}}, "hi @111, come", {"111@s.whatsapp.net"}},
      {"hi @Anne", {{"111@s.whatsapp.net", "Ann"}}, "hi @Anne", {}},
      {"ask @2223 now", {}, "ask @2223 now", {}},
      {"ask @222 now", {}, "ask @222 now", {"222@s.whatsapp.net"}},
      {"not a member @Bob", {{"999@s.whatsapp.net", "Bob"}}, "not a member @Bob", {}},
  };
  for (const auto& r : rows) {
    app->composer.mentions = r.mentions;
    auto [text, ids] = app->resolve_mentions(group, r.text);
    EXPECT_EQ(text, r.expected_text) << r.text;
    EXPECT_EQ(ids, r.expected_ids) << r.text;
    EXPECT_TRUE(app->composer.mentions.empty());
  }
}

TEST_F(SendsTest, SendingAfterSwitchingChatsKeepsTheCaptionAsTheFirstChatsDraft) {
  open_group();
  app->stage_attachment(picture());
  workers.report("1", WorkerReport{R::ChatUpdated{row("5@s.whatsapp.net", 0)}});
  frame();
  app->actions.push_back(action::OpenChat{"5@s.whatsapp.net", "", false});
  frame();
  workers.take("1");
  const auto sent = send_staged("for later");
  EXPECT_TRUE(only<C::SendImage>(sent).empty());
  const auto drafts = only<C::SaveDraft>(sent);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].chat, group);
  EXPECT_EQ(drafts[0].text, "for later");
}

TEST_F(SendsTest, TextIsSentOrEditedAndBlockedContactsGetNothing) {
  open_group();
  app->actions.push_back(action::SendText{group, "  hello  ", std::nullopt});
  frame();
  auto sent = workers.take("1");
  ASSERT_EQ(only<C::SendText>(sent).size(), 1u);
  EXPECT_EQ(only<C::SendText>(sent)[0].message.text, "hello");

  app->actions.push_back(action::SendText{group, "   ", std::nullopt});
  frame();
  EXPECT_TRUE(only<C::SendText>(workers.take("1")).empty());

  workers.report("1", WorkerReport{R::ChatMessagesChanged{group, {message(group, "mine", 5, "old")}, false, false}});
  frame();
  app->actions.push_back(action::StartEdit{"mine"});
  frame();
  EXPECT_EQ(app->composer.text, "old");
  app->actions.push_back(action::SendText{group, "new", std::nullopt});
  frame();
  sent = workers.take("1");
  EXPECT_TRUE(only<C::SendText>(sent).empty());
  ASSERT_EQ(only<C::EditMessage>(sent).size(), 1u);
  EXPECT_EQ(std::get<content::kind::Text>(app->account().pages.at(group).find("mine")->content).text, "new");

  workers.report("1", WorkerReport{R::BlockList{.blocked = std::vector<std::string>{group}}});
  frame();
  app->actions.push_back(action::SendText{group, "hi", std::nullopt});
  frame();
  EXPECT_TRUE(only<C::SendText>(workers.take("1")).empty());
  EXPECT_EQ(app->toasts.back().text, "Unblock this contact to send messages.");
}

TEST_F(SendsTest, WhileLockedOnlyTheAllowedActionsPass) {
  settings::Settings s;
  s.app_lock_hash = "x";
  start({}, s);
  EXPECT_TRUE(app->locked);
  app->actions.push_back(action::ShowSection{2});
  frame();
  EXPECT_EQ(app->view, 0);
  app->actions.push_back(action::OpenChat{"1@s.whatsapp.net", "", false});
  app->actions.push_back(action::FillComposer{"1@s.whatsapp.net", "from a link"});
  frame();
  EXPECT_EQ(app->account().open_chat(), std::nullopt);
  EXPECT_EQ(app->deferred_while_locked.size(), 1u);
  ASSERT_TRUE(app->deferred_fill.has_value());
  EXPECT_EQ(app->deferred_fill->text, "from a link");
  app->actions.push_back(action::Quit{});
  frame();
  EXPECT_TRUE(app->quitting);
}

TEST_F(SendsTest, ReactionsCountTheirUsesAndGifSearchesAreTrimmed) {
  open_group();
  for (int i = 0; i < 3; ++i) app->actions.push_back(action::React{group, "m", "\U0001F44D"});
  app->actions.push_back(action::React{group, "m", "\u2764"});
  app->actions.push_back(action::React{group, "m", ""});
  frame();
  const auto& counts = app->settings.reaction_emoji;
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0], (std::pair<std::string, std::uint32_t>{"\U0001F44D", 3}));
  EXPECT_EQ(counts[1].second, 1u);
  EXPECT_EQ(only<C::SendReaction>(workers.take("1")).size(), 5u);

  app->actions.push_back(action::SearchGifs{"  cats  "});
  app->actions.push_back(action::LoadMoreGifs{});
  frame();
  const auto searches = only<C::SearchGifs>(workers.take("1"));
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].query, "cats");
  EXPECT_EQ(searches[0].offset, 0u);
}

}  // namespace
}  // namespace velmora::app::testing
