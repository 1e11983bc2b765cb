// A parsed history chunk filed on a worker record over a real archive: what it adds, what it leaves as the
// account has it here (deletions, live copies, settings changed here), and what it replaces.
#include "worker/internal/history_import.h"
#include "worker_state_fixture.h"

namespace velmora::backend::worker::testing {
namespace {

namespace k = content::kind;

HistoryEntry entry(std::string id, std::int64_t t, std::string text, bool from_me = false) {
  HistoryEntry e;
  e.id = std::move(id);
  e.time = t;
  e.from_me = from_me;
  e.sender = kAlice;
  k::Text body;
  body.text = std::move(text);
  e.content = std::move(body);
  e.status = from_me ? 4 : 0;
  return e;
}

using HistoryFiling = WorkerState;

TEST_F(HistoryFiling, HistoryAddsWhatIsMissingAndLeavesWhatIsKeptHere) {
  ASSERT_TRUE(w->archive.set_meta("me_pn", kMe));
  ASSERT_TRUE(file("LIVE", kT0 + 5, text("live copy")));
  ASSERT_TRUE(file("GONE", kT0 + 6, text("deleted here")));
  ASSERT_TRUE(w->archive.remove_message(kAlice, "GONE"));
  archive::StoredMessage placeholder;
  placeholder.chat = kAlice;
  placeholder.id = "HELD";
  placeholder.sender = kAlice;
  placeholder.timestamp = kT0 + 7;
  placeholder.content = k::PhoneOnly{false, false, std::nullopt};
  ASSERT_TRUE(w->archive.store_message(placeholder, std::nullopt));
  ASSERT_TRUE(w->archive.set_locked_now(kAlice, true));

  HistoryImport import;
  auto& chat = import.chats.emplace_back();
  chat.id = kAlice;
  chat.entries = {entry("OLD", kT0 + 1, "from the phone", true), entry("LIVE", kT0 + 5, "history copy"),
                  entry("GONE", kT0 + 6, "deleted here"), entry("HELD", kT0 + 7, "now readable")};
  chat.locked = false;
  chat.archived = true;
  chat.more_on_phone = false;
  chat.latest = kT0 + 9;
  auto& broadcast = import.chats.emplace_back();
  broadcast.id = "status@broadcast";
  broadcast.entries = {entry("S1", kT0, "a status")};
  import.address_pairs = {{"4455@lid", "15550003333@s.whatsapp.net"}};
  const auto unread_before = (*w->archive.chat(kAlice))->unread;
  (void)take();
  file_history_import(*w, std::move(import));

  auto old = stored(kAlice, "OLD");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->from_me);
  EXPECT_EQ(old->status, archive::MessageStatus::Read);
  EXPECT_EQ(std::get<k::Text>(stored(kAlice, "LIVE")->content).text, "live copy");
  EXPECT_FALSE(stored(kAlice, "GONE"));
  EXPECT_EQ(std::get<k::Text>(stored(kAlice, "HELD")->content).text, "now readable");
  EXPECT_FALSE(stored("status@broadcast", "S1"));
  auto row = w->archive.chat(kAlice);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->locked) << "the lock changed here stays";
  EXPECT_TRUE((*row)->archived);
  EXPECT_EQ((*row)->last_activity, kT0 + 9);
  EXPECT_EQ((*row)->unread, unread_before) << "history itself is never counted unread";
  auto start = w->archive.history_start(kAlice);
  ASSERT_TRUE(start);
  EXPECT_TRUE(*start);
  EXPECT_EQ(w->lid_to_pn["4455"], "15550003333");
  // The batch's reports went out once it committed: the chat row among them.
  const auto& reports = take();
  EXPECT_FALSE(w->batch_open);
  bool row_reported = false;
  for (const auto* u : of<WorkerReport::ChatUpdated>(reports)) row_reported = row_reported || u->chat.id == kAlice;
  EXPECT_TRUE(row_reported);
}

}  // namespace
}  // namespace velmora::backend::worker::testing
