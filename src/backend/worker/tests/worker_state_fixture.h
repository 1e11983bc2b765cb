// A worker record over a real archive file, without a client: filers, views and the report gate are
// called directly on it, and what it reported is taken from its queue.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "message_schema/message.schema.h"
#include "velmora/archive/archive.h"
#include "velmora_test/temp_dir.h"
#include "worker/internal/worker.h"
#include "zadazi/binary/jid.h"
#include "zadazi/stanza/message_info.h"

namespace velmora::backend::worker::testing {

namespace bin = zadazi::binary;
inline const std::string kMe = "15551230000@s.whatsapp.net";
inline const std::string kAlice = "15550001111@s.whatsapp.net";
inline constexpr std::int64_t kT0 = 1'700'000'000;

struct WorkerState : ::testing::Test {
  velmora_test::TempDir dir;
  std::unique_ptr<Worker> w;

  void SetUp() override {
    const auto path = dir / "archive.db";
    auto store = archive::make_key_store(archive::KeyStorage::BasicFile, path);
    auto a = archive::Archive::open(path, *store);
    ASSERT_TRUE(a) << a.error().message();
    w = std::make_unique<Worker>(std::move(*a));
    w->reports = std::make_shared<Reports>();
    w->initial_state_published = true;
    w->chat_lock_known = true;
    w->me_pn = kMe;
  }

  // What was reported since the last call; kept for the test's life, so pointers into it stay valid.
  std::vector<WorkerReport>& take() { return taken_.emplace_back(w->reports->take_all()); }
  template <typename P>
  static std::vector<const P*> of(const std::vector<WorkerReport>& rs) {
    std::vector<const P*> out;
    for (const auto& r : rs)
      if (const auto* p = std::get_if<P>(&r.payload)) out.push_back(p);
    return out;
  }

  static zadazi::stanza::MessageInfo envelope(const std::string& chat_user, bin::JidServer server, std::string id,
                                              std::int64_t t, bool from_me = false,
                                              std::optional<bin::Jid> sender = std::nullopt) {
    zadazi::stanza::MessageInfo info;
    info.chat = bin::Jid(chat_user, server);
    info.sender = sender ? *sender : from_me ? bin::Jid("15551230000", bin::JidServer::Pn, 0, 7) : info.chat;
    info.is_from_me = from_me;
    info.id = zadazi::base::SmallString(id);
    info.timestamp = zadazi::stanza::UtcTime(std::chrono::milliseconds(t * 1000));
    return info;
  }
  // A message from Alice, or from this account to Alice when `from_me`.
  bool file(const std::string& id, std::int64_t t, const message_schema::Message& m, bool from_me = false) {
    return file_received_message(*w, envelope("15550001111", bin::JidServer::Pn, id, t, from_me), m);
  }
  static message_schema::Message text(std::string t) {
    message_schema::Message m;
    m.text = std::move(t);
    return m;
  }
  std::deque<std::vector<WorkerReport>> taken_;

  std::optional<archive::StoredMessage> stored(const std::string& chat, const std::string& id) {
    auto m = w->archive.message(chat, id);
    EXPECT_TRUE(m);
    return m ? *m : std::nullopt;
  }
};

}  // namespace velmora::backend::worker::testing
