#include "orvalis/devices/hosted_recovery.h"

#include "fixture.h"

namespace orvalis::devices::testing {
namespace {

TEST(HostedRecoveryTest, AddressTextsNameTheirDevice) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> device;  // none: not a companion of user 111
    bool refused = false;
  };
  const Case cases[] = {
      {"111:3@s.whatsapp.net.0", 3},
      {"111:03@s.whatsapp.net.0", 3},  // a leading zero passes
      {"111:+4@lid.0", 4},             // and so does a leading plus
      {"111:7@s.whatsapp.net_status.0", 7},
      {"111@s.whatsapp.net.0", std::nullopt},  // the primary is never listed
      {"1112:5@s.whatsapp.net.0", std::nullopt},
      {"111:99@hosted.0", 99},
      {"111:@s.whatsapp.net.0", std::nullopt, true},
      {"111:+@s.whatsapp.net.0", std::nullopt, true},
      {"111:-2@s.whatsapp.net.0", std::nullopt, true},
      {"111:70000@s.whatsapp.net.0", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto got = recovered_device_of(c.text, "111");
    if (c.refused) {
      ASSERT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().alternate();
    EXPECT_EQ(*got, c.device) << c.text;
  }
  auto bad = recovered_device_of("111:-2@s.whatsapp.net.0", "111");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().alternate(), "invalid stored Signal device during hosted identity recovery");
  // An unreadable text is refused without repeating it: it may hold a phone number.
  auto unreadable = recovered_device_of("15551234567:3@nowhere.0", "15551234567");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().alternate(), "invalid stored Signal address during hosted identity recovery");
}

// Both registry keys are scanned, in memory and in a real store file; each companion once, device 0 never.
TEST_F(RegistryTest, HostedRecordRecoveredFromSignalAddresses) {
  learn("900", "111");
  const std::string_view stored_texts[] = {"111:3@s.whatsapp.net.0", "900:3@lid.0", "900:8@lid.0", "900@lid.0"};
  for (const auto t : stored_texts)
    ASSERT_TRUE(run(store_->session_write(t, zadazi::base::Bytes::copy_from(std::string_view("rec")))).has_value())
        << t;
  std::vector<std::string> scanned;
  SignalAddressSources sources;
  sources.cached = [&](std::string_view name) -> Task<std::vector<std::string>> {
    scanned.emplace_back(name);
    if (name == "111") co_return std::vector<std::string>{"111:5@s.whatsapp.net_status.0"};
    co_return std::vector<std::string>{};
  };
  sources.stored = [this](std::string_view name) { return store_->list_addresses_for_user(name); };
  auto got = run(recover_hosted_device_record(*registry_, pn("111", 2), sources, 1700000123456));
  ASSERT_TRUE(got.has_value()) << got.error().alternate();
  EXPECT_EQ(scanned, (std::vector<std::string>{"900", "111"}));
  EXPECT_EQ(*got->user, "111");
  EXPECT_EQ(got->devices, (std::vector<store::DeviceInfo>{
                              {3, std::nullopt, false}, {5, std::nullopt, false}, {8, std::nullopt, false}}));
  EXPECT_EQ(got->timestamp, 1700000123);
  EXPECT_FALSE(got->raw_id.has_value());
  EXPECT_FALSE(got->phash.has_value());

  // One unreadable address ends the recovery.
  sources.cached = [](std::string_view) -> Task<std::vector<std::string>> {
    co_return std::vector<std::string>{"900:x@lid.0"};
  };
  EXPECT_FALSE(run(recover_hosted_device_record(*registry_, pn("111"), sources, 0)).has_value());
}

}  // namespace
}  // namespace orvalis::devices::testing
