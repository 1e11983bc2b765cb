#include <gtest/gtest.h>

#include "velmora/settings/settings.h"

namespace velmora::settings {
namespace {

TEST(ChatLock, StoresASaltedHashThatTheTrimmedCodeMatches) {
  Settings s;
  s.chat_lock_code = "legacy";
  hash_chat_lock_code(s, "  2468 ");
  EXPECT_FALSE(s.chat_lock_code);
  ASSERT_TRUE(s.chat_lock_code_hash);
  const std::string first = *s.chat_lock_code_hash;
  EXPECT_EQ(first.size(), 97u);
  EXPECT_EQ(first[32], '$');
  EXPECT_TRUE(verify_chat_lock_code(s, "2468"));
  EXPECT_TRUE(verify_chat_lock_code(s, "\t2468\xe3\x80\x80"));
  EXPECT_FALSE(verify_chat_lock_code(s, "24681"));
  EXPECT_FALSE(verify_chat_lock_code(s, ""));

  hash_chat_lock_code(s, "2468");
  EXPECT_NE(*s.chat_lock_code_hash, first);
  EXPECT_TRUE(verify_chat_lock_code(s, "2468"));

  // Upper-case digits are accepted.
  std::string upper = first;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  s.chat_lock_code_hash = upper;
  EXPECT_TRUE(verify_chat_lock_code(s, "2468"));
}

TEST(ChatLock, NoCodeOrADamagedHashMatchesNothing) {
  Settings s;
  EXPECT_FALSE(verify_chat_lock_code(s, ""));
  EXPECT_FALSE(verify_chat_lock_code(s, "x"));
  hash_chat_lock_code(s, "   ");
  EXPECT_FALSE(s.chat_lock_code_hash);
  hash_chat_lock_code(s, std::nullopt);
  EXPECT_FALSE(s.chat_lock_code_hash);
  hash_chat_lock_code(s, "1");
  const std::string good = *s.chat_lock_code_hash;
  const std::string salt = good.substr(0, 32), key = good.substr(33);
  for (const std::string& bad :
       {salt + key, salt + "$" + key.substr(1), salt + "$" + key.substr(2) + "zz", salt + "$", "$" + key}) {
    s.chat_lock_code_hash = bad;
    EXPECT_FALSE(verify_chat_lock_code(s, "1")) << bad;
  }
}

}  // namespace
}  // namespace velmora::settings
