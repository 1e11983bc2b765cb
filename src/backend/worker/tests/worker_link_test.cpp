// Linking through the worker: the link screen's QR text and pairing code, and the connected account.
#include <fstream>

#include "worker_fixture.h"

namespace velmora::backend::testing {
namespace {

constexpr std::string_view kLinkPrefix = "https://wa.me/settings/linked_devices#";

const WorkerReport::LinkState* unlinked_with(WorkerRig& rig, const std::function<bool(const LinkState&)>& has) {
  return rig.wait<WorkerReport::LinkState>(
      [&](const WorkerReport::LinkState& l) { return l.state.kind == LinkState::Kind::Unlinked && has(l.state); });
}

TEST_F(WorkerRig, AFreshAccountShowsAQrCodeAndLinksWhenThePhoneScansIt) {
  start_server(true);
  start_worker();
  const auto* shown = unlinked_with(*this, [](const LinkState& s) { return s.qr_code.has_value(); });
  ASSERT_NE(shown, nullptr);
  const std::string qr = *shown->state.qr_code;
  ASSERT_TRUE(qr.starts_with(kLinkPrefix)) << qr;
  ASSERT_TRUE(link->scan(*connection(0), qr.substr(kLinkPrefix.size())).has_value());
  auto outcome = link->wait_outcome(0, 20s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, cs::LinkOutcome::Kind::Linked) << outcome->text;
  ASSERT_TRUE(wait_link(LinkState::Kind::Connected, 30s));
  const auto* me = wait<WorkerReport::OwnProfile>([](const WorkerReport::OwnProfile& p) {
    return p.address == std::optional<std::string>("15551230000@s.whatsapp.net");
  });
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->chat_key, "15551230000@s.whatsapp.net");
  // Linked and connected: the QR text is gone from the state.
  const auto* state = wait<WorkerReport::LinkState>(
      [](const WorkerReport::LinkState& l) { return l.state.kind == LinkState::Kind::Connected; });
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->state.qr_code);
}

TEST_F(WorkerRig, LinkingByPhoneNumberShowsTheCodeAndLinksWhenItIsTyped) {
  start_server(true);
  start_worker();
  ASSERT_NE(unlinked_with(*this, [](const LinkState& s) { return s.qr_code.has_value(); }), nullptr);
  handle.send(WorkerCommand{WorkerCommand::LinkWithPhoneNumber{"+1 555 123 0000"}});
  const auto* coded = unlinked_with(*this, [](const LinkState& s) { return s.pairing_code.has_value(); });
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->state.pairing_phone, std::optional<std::string>("+1 555 123 0000"));
  EXPECT_TRUE(coded->state.qr_code) << "the QR code stays beside the code";
  auto first = connection(0);
  ASSERT_TRUE(link->enter_code(*first, *coded->state.pairing_code).has_value());
  auto outcome = link->wait_outcome(0, 30s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, cs::LinkOutcome::Kind::Linked) << outcome->text;
  EXPECT_EQ(outcome->how, "code");
  ASSERT_TRUE(wait_link(LinkState::Kind::Connected, 30s));
}

}  // namespace
}  // namespace velmora::backend::testing

namespace velmora::backend::testing {
namespace {

// The link's own events as the window sees them: another session taking over is a notice, not a logout;
// a disconnection after it does not hide a failure.
TEST_F(WorkerRig, AReplacedSessionIsANoticeAndTheAccountStaysLinked) {
  begin_connected();
  const std::size_t from = seen.size();
  conn->send(
      cs::Node("stream:error", {}, cs::Node::Children{cs::Node("conflict", {{"type", std::string("replaced")}})}));
  const auto* notice = wait<WorkerReport::Notice>({}, 20s, from);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text, "Another RovivAdi Ruz session replaced this one");
  stop_worker();
  for (std::size_t i = from; i < seen.size(); ++i) {
    if (const auto* l = std::get_if<WorkerReport::LinkState>(&seen[i].payload)) {
      EXPECT_NE(l->state.kind, LinkState::Kind::LoggedOut);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(account_folder() / "session.db")) << "nothing was wiped";
}

}  // namespace
}  // namespace velmora::backend::testing

namespace velmora::backend::testing {
namespace {

// Before the client starts, the staging files that interrupted downloads left are gone; nothing else is.
TEST_F(WorkerRig, AtStartTheStagingFilesOfInterruptedDownloadsAreRemoved) {
  namespace fs = std::filesystem;
  const fs::path media = dir / "files" / "media", stickers = account_folder() / "stickers";
  fs::create_directories(media);
  fs::create_directories(stickers);
  fs::create_directories(media / ".folder.part");
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  struct Case {
    fs::path path;
    bool kept;
  };
  const Case cases[] = {
      {media / ".photo.jpg.part", false}, {media / ".part", false},     {stickers / ".s.webp.part", false},
      {media / "photo.jpg.part", true},   {media / ".photo.jpg", true}, {media / "photo.jpg", true},
  };
  for (const auto& c : cases) touch(c.path);
  const fs::path target = dir / "kept-target";
  touch(target);
  fs::create_symlink(target, media / ".link.part");

  start_server(true);
  start_worker();
  ASSERT_TRUE(wait_link(LinkState::Kind::Unlinked, 30s));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.path;
  EXPECT_TRUE(fs::is_directory(media / ".folder.part"));
  EXPECT_TRUE(fs::is_symlink(media / ".link.part"));
  EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace velmora::backend::testing

namespace velmora::backend::testing {
namespace {

// At every start, what reached a broadcast list's chat goes to its senders' direct chats.
TEST_F(WorkerRig, AtStartABroadcastListsIncomingMessagesMoveToTheirSenders) {
  const std::string list = "123456@broadcast", bob = "15550002222@s.whatsapp.net";
  {
    auto a = open_archive();
    ASSERT_TRUE(a.ensure_chat(list, "List"));
    archive::StoredMessage m;
    m.chat = list;
    m.id = "B1";
    m.sender = bob;
    m.timestamp = kT;
    m.content = content::kind::Text{"to the list", std::nullopt};
    ASSERT_TRUE(a.store_message(m));
  }
  start_server(true);
  start_worker();
  ASSERT_TRUE(wait_link(LinkState::Kind::Unlinked, 30s));
  stop_worker();
  auto a = open_archive();
  auto moved = a.message(bob, "B1");
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->sender, bob);
  EXPECT_FALSE(a.message(list, "B1").value_or(std::nullopt).has_value());
  auto row = a.chat(bob);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->name, "+1 555 000 2222");
}

}  // namespace
}  // namespace velmora::backend::testing
