#include "platform/os/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "velmora_test/private_bus.h"
#include "velmora_test/temp_dir.h"

namespace platform::os {
namespace {

constexpr std::string_view kService = "org.velmora.Velmora.test";

// Zero bytes and high bytes inside: the secret is binary, not text.
const std::vector<std::uint8_t> kSecret = {0x00, 0xff, 0x10, 0x00, 0x7f, 0x80, 0x01, 0x02};

void round_trip(CredentialStore& store) {
  auto missing = store.read(kService, "archive-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialErrc::NoEntry);

  ASSERT_TRUE(store.write(kService, "archive-a", kSecret));
  auto read = store.read(kService, "archive-a");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, kSecret);

  // Another user name is another entry; replacing one leaves the other.
  const std::vector<std::uint8_t> other = {9, 9, 9};
  ASSERT_TRUE(store.write(kService, "archive-b", other));
  ASSERT_TRUE(store.write(kService, "archive-a", other));
  EXPECT_EQ(*store.read(kService, "archive-a"), other);
  EXPECT_EQ(*store.read(kService, "archive-b"), other);

  ASSERT_TRUE(store.remove(kService, "archive-a"));
  EXPECT_EQ(store.read(kService, "archive-a").error().kind, CredentialErrc::NoEntry);
  EXPECT_TRUE(store.remove(kService, "archive-a")) << "removing a missing entry is no failure";
  EXPECT_TRUE(store.read(kService, "archive-b"));
}

TEST(SecretServiceStore, KeepsBinarySecretsPerUserName) {
  auto store = make_secret_service_store();
  round_trip(*store);
}

TEST(SecretServiceStore, WithoutTheServiceOnTheBusEveryCallFails) {
  velmora_test::EmptySessionBus bus;
  ASSERT_TRUE(bus.running());
  auto store = make_secret_service_store();
  auto read = store->read(kService, "archive-a");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialErrc::Failed) << "an absent service is not an absent entry";
  EXPECT_FALSE(read.error().text.empty());
  EXPECT_FALSE(store->write(kService, "archive-a", kSecret));
}

TEST(FileStore, KeepsSecretsInPrivateFiles) {
  velmora_test::TempDir dir;
  auto store = make_file_store(dir / "keys");
  round_trip(*store);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "keys" / "archive-b.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileStore, RefusesNamesThatLeaveItsFolder) {
  velmora_test::TempDir dir;
  auto store = make_file_store(dir / "keys");
  for (std::string_view user : {"../escape", "a/b", "", ".."}) {
    auto written = store->write(kService, user, kSecret);
    ASSERT_FALSE(written) << user;
    EXPECT_EQ(written.error().kind, CredentialErrc::Failed);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.key"));
}

}  // namespace
}  // namespace platform::os
