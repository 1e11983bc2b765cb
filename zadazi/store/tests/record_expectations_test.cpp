// Every record reader names what a field holds when a value of the wrong kind (or an out-of-range number)
// arrives, and the error points at that value.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "zadazi/store/cache_record.h"
#include "zadazi/store/device_topology.h"
#include "zadazi/store/group_cache.h"
#include "zadazi/store/lid_pn_cache.h"
#include "zadazi/store/small_predicates.h"

namespace zadazi::store {
namespace {

using Read = std::function<json::Result<void>(std::string_view)>;

template <typename F>
Read whole(F read_one) {
  return [read_one](std::string_view text) {
    return read_whole(text, [&read_one](json::Reader& in) -> json::Result<void> {
      auto v = read_one(in);
      if (!v) return std::unexpected(v.error());
      return {};
    });
  };
}

template <typename Record>
Read codec() {
  return [](std::string_view text) -> json::Result<void> {
    auto v = RecordCodec<Record>::decode(text);
    if (!v) return std::unexpected(v.error());
    return {};
  };
}

struct Row {
  std::string_view reader;
  // '|' marks where the refused value starts; the error must point there.
  std::string text;
  std::string detail;
};

TEST(RecordExpectations, WrongKindNamesWhatTheFieldHolds) {
  const std::map<std::string_view, Read> readers = {
      {"Jid", whole(read_jid_record)},
      {"DeviceInfoDe", whole(read_device_info)},
      {"DeviceListRecordDe", codec<DeviceListRecord>()},
      {"LidPnEntry", codec<LidPnEntry>()},
      {"GroupRoutingInfoDe", codec<GroupRoutingInfo>()},
      {"Timelock", whole(read_reachout_timelock)},
  };
  const std::string jid_tail = R"(,"agent":0,"device":0,"integrator":0})";
  const std::string parts = R"({"participants":[],)";
  const Row rows[] = {
      {"Jid", R"({"user":|5,"server":"lid")" + jid_tail, "invalid type: number, expected a string"},
      {"Jid", R"({"user":|null,"server":"lid")" + jid_tail, "invalid type: null, expected a string"},
      {"Jid", R"({"user":"1","server":|3)" + jid_tail, "invalid type: number, expected a known WhatsApp server identifier"},
      {"Jid", R"({"user":"1","server":"lid","agent":|"0","device":0,"integrator":0})",
       "invalid type: string, expected u8"},
      {"Jid", R"({"user":"1","server":"lid","agent":|256,"device":0,"integrator":0})",
       "invalid value: integer `256`, expected u8"},
      {"Jid", R"({"user":"1","server":"lid","agent":0,"device":|true,"integrator":0})",
       "invalid type: boolean, expected u16"},
      {"Jid", R"({"user":"1","server":"lid","agent":0,"device":|65536,"integrator":0})",
       "invalid value: integer `65536`, expected u16"},
      {"Jid", R"({"user":"1","server":"lid","agent":0,"device":|-1,"integrator":0})",
       "invalid value: integer `-1`, expected u16"},
      {"Jid", R"({"user":"1","server":"lid","agent":0,"device":|1.5,"integrator":0})",
       "invalid type: floating point, expected u16"},
      {"Jid", R"({"user":"1","server":"lid","agent":0,"device":0,"integrator":|[]})",
       "invalid type: sequence, expected u16"},
      {"Jid", R"(["1","lid",0,0,|99999999999999999999])", "invalid value: integer out of range, expected u16"},
      {"Jid", "|true", "invalid type: boolean, expected struct Jid"},
      {"DeviceInfoDe", R"({"device_id":|"1"})", "invalid type: string, expected u16"},
      {"DeviceInfoDe", R"({"device_id":1,"key_index":|"2"})", "invalid type: string, expected u32"},
      {"DeviceInfoDe", R"({"device_id":1,"key_index":|4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"DeviceInfoDe", R"({"device_id":1,"is_hosted":|0})", "invalid type: number, expected a boolean"},
      {"DeviceListRecordDe", R"({"user":|{},"devices":[],"timestamp":1})", "invalid type: map, expected a string"},
      {"DeviceListRecordDe", R"({"user":"1","devices":|{},"timestamp":1})", "invalid type: map, expected a sequence"},
      {"DeviceListRecordDe", R"({"user":"1","devices":[|7],"timestamp":1})",
       "invalid type: number, expected struct DeviceInfoDe"},
      {"DeviceListRecordDe", R"({"user":"1","devices":[],"timestamp":|"1"})", "invalid type: string, expected i64"},
      {"DeviceListRecordDe", R"({"user":"1","devices":[],"timestamp":|1e3})",
       "invalid type: floating point, expected i64"},
      {"DeviceListRecordDe", R"({"user":"1","devices":[],"timestamp":1,"phash":|2})",
       "invalid type: number, expected a string"},
      {"DeviceListRecordDe", R"({"user":"1","devices":[],"timestamp":1,"raw_id":|-2})",
       "invalid value: integer `-2`, expected u32"},
      {"LidPnEntry", R"({"lid":|1,"phone_number":"P","created_at":1,"learning_source":"usync"})",
       "invalid type: number, expected a string"},
      {"LidPnEntry", R"({"lid":"L","phone_number":|[],"created_at":1,"learning_source":"usync"})",
       "invalid type: sequence, expected a string"},
      {"LidPnEntry", R"({"lid":"L","phone_number":"P","created_at":|null,"learning_source":"usync"})",
       "invalid type: null, expected i64"},
      {"LidPnEntry", R"({"lid":"L","phone_number":"P","created_at":1,"learning_source":|0})",
       "invalid type: number, expected a known wire enum string"},
      {"GroupRoutingInfoDe", R"({"participants":|"x","addressing_mode":"pn"})",
       "invalid type: string, expected a sequence"},
      {"GroupRoutingInfoDe", R"({"participants":[|"1@lid"],"addressing_mode":"pn"})",
       "invalid type: string, expected struct Jid"},
      {"GroupRoutingInfoDe", parts + R"("addressing_mode":|1})", "invalid type: number, expected a known wire enum string"},
      {"GroupRoutingInfoDe", parts + R"("addressing_mode":"pn","is_community_announce":|"no"})",
       "invalid type: string, expected a boolean"},
      {"GroupRoutingInfoDe", parts + R"("addressing_mode":"pn","lid_to_pn_map":|[]})",
       "invalid type: sequence, expected a map"},
      {"GroupRoutingInfoDe", parts + R"("addressing_mode":"pn","lid_to_pn_map":{"9":|9}})",
       "invalid type: number, expected struct Jid"},
      {"Timelock", R"({"is_active":|1})", "invalid type: number, expected a boolean"},
      {"Timelock", R"({"enforcement_type":|false})", "invalid type: boolean, expected a string"},
      {"Timelock", R"({"time_enforcement_ends":|{}})", "invalid type: map, expected a string"},
  };
  for (const auto& row : rows) {
    const std::size_t at = row.text.find('|');
    ASSERT_NE(at, std::string::npos) << row.text;
    std::string text = row.text;
    text.erase(at, 1);
    SCOPED_TRACE(std::string(row.reader) + " " + text);
    auto read = readers.at(row.reader)(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), row.detail + " at offset " + std::to_string(at));
  }
}

TEST(RecordExpectations, ValidRecordsStillRead) {
  auto jid = read_whole(R"({"user":"1","server":"lid","agent":0,"device":65535,"integrator":65535})",
                        [](json::Reader& in) -> json::Result<void> {
                          auto j = read_jid_record(in);
                          if (!j) return std::unexpected(j.error());
                          EXPECT_EQ(*j, binary::Jid("1", binary::JidServer::Lid, 0, 65535, 65535));
                          return {};
                        });
  EXPECT_TRUE(jid) << jid.error().message();
  auto list = RecordCodec<DeviceListRecord>::decode(
      R"({"user":"1","devices":[{"device_id":0,"key_index":4294967295,"is_hosted":true}],"timestamp":-9,"phash":null})");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->timestamp, -9);
  ASSERT_EQ(list->devices.size(), 1u);
  EXPECT_EQ(list->devices[0], (DeviceInfo{0, 4294967295u, true}));
  EXPECT_FALSE(list->phash);
}

}  // namespace
}  // namespace zadazi::store
