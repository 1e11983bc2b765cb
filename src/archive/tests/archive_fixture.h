// Test helpers of the archive: a private folder with the archive's path, the account's key store (the real
// Secret Service of the test's private bus), an opened archive, and small builders of messages and chats.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "velmora/archive/archive.h"
#include "velmora_test/expected_matchers.h"
#include "velmora_test/temp_dir.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/encoding.h"

namespace velmora::archive::testing {

using velmora_test::IsOk;

inline constexpr const char* kChat = "15550001@s.whatsapp.net";

class ArchiveTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "account" / "archive.db"; }
  platform::os::CredentialStore& store() { return *store_; }

  Archive open() {
    auto opened = Archive::open(path(), *store_);
    if (!opened) {
      ADD_FAILURE() << opened.error().alternate();
      std::abort();
    }
    return std::move(*opened);
  }

  velmora_test::TempDir dir_;
  std::unique_ptr<platform::os::CredentialStore> store_ = platform::os::make_secret_service_store();
};

inline std::string file_hash(const std::filesystem::path& p) {
  const std::string bytes = velmora_test::read_file(p);
  const auto digest =
      zadazi::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return zadazi::crypto::hex_lower(digest);
}

inline StoredMessage text_message(std::string chat, std::string id, std::int64_t timestamp, std::string text,
                                  bool from_me = false) {
  StoredMessage m;
  m.chat = std::move(chat);
  m.id = std::move(id);
  m.sender = from_me ? "me@s.whatsapp.net" : "15550001@s.whatsapp.net";
  m.from_me = from_me;
  m.timestamp = timestamp;
  m.content = content::kind::Text{std::move(text), std::nullopt};
  m.status = from_me ? MessageStatus::Sent : MessageStatus::None;
  return m;
}

// Every value of one column, in rowid order.
inline std::vector<std::string> column_texts(sql::Connection& conn, const std::string& query) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(query);
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message();
    return out;
  }
  auto rows = stmt->collect([](const sql::Row& r) { return r.text(0); });
  if (!rows) {
    ADD_FAILURE() << rows.error().message();
    return out;
  }
  return *rows;
}

inline std::int64_t scalar(sql::Connection& conn, const std::string& query) {
  auto stmt = conn.prepare(query);
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message();
    return -1;
  }
  auto v = stmt->first([](const sql::Row& r) { return r.i64(0); });
  if (!v || !*v) {
    ADD_FAILURE() << "no value for " << query;
    return -1;
  }
  return **v;
}

}  // namespace velmora::archive::testing
