// The service's side of device-list queries, in memory: accounts with their devices, signed lists and
// LIDs, answering each query the way the service writes its replies. Counts the queries it answers.
#pragma once

#include <functional>
#include <map>

#include "orvalis/devices/device_sync.h"
#include "signing_phone.h"

namespace orvalis::devices::testing {

struct ServiceAccount {
  std::vector<zadazi::iq::UsyncDevice> devices;
  std::optional<std::vector<std::uint8_t>> signed_list;
  std::optional<std::string> lid;
};

class UsyncService {
 public:
  std::map<std::string, ServiceAccount> accounts;  // by phone-number user
  int queries = 0;
  std::vector<std::vector<zadazi::binary::Jid>> asked;
  std::function<void()> while_in_flight;  // runs between the query and its answer
  std::function<Task<void>()> while_in_flight_async;

  IqRoundTrip round_trip() {
    return [this](zadazi::iq::InfoQuery q) -> Task<std::expected<zadazi::binary::Node, zadazi::base::DynError>> {
      ++queries;
      if (while_in_flight) while_in_flight();
      if (while_in_flight_async) co_await while_in_flight_async();
      co_return answer(q);
    };
  }

  zadazi::binary::Node answer(const zadazi::iq::InfoQuery& q) {
    using zadazi::binary::Node;
    using zadazi::binary::NodeBuilder;
    const Node& usync = std::get<std::vector<Node>>(q.content).at(0);
    std::vector<Node> users;
    std::vector<zadazi::binary::Jid> names;
    for (const Node& u : *usync.child_by_tag("list")->children()) {
      const auto jid = u.attr("jid")->to_jid().value();
      names.push_back(jid);
      std::string pn_user(jid.user.view());
      if (jid.server == zadazi::binary::JidServer::Lid)
        for (const auto& [pn, a] : accounts)
          if (a.lid == pn_user) pn_user = pn;
      auto it = accounts.find(pn_user);
      if (it == accounts.end()) continue;
      std::vector<Node> devices;
      for (const auto& d : it->second.devices) {
        NodeBuilder b("device");
        b.attr_string_core("id", std::to_string(d.device_id));
        if (d.key_index) b.attr_string_core("key-index", std::to_string(*d.key_index));
        if (d.is_hosted) b.attr_str_core("is_hosted", "true");
        devices.push_back(b.build());
      }
      std::vector<Node> proto{NodeBuilder("device-list").children(std::move(devices)).build()};
      if (it->second.signed_list)
        proto.push_back(NodeBuilder("key-index-list")
                            .attr_str_core("ts", "1700000000")
                            .bytes_content(*it->second.signed_list)
                            .build());
      std::vector<Node> children{NodeBuilder("devices").children(std::move(proto)).build()};
      if (it->second.lid)
        children.push_back(
            NodeBuilder("lid")
                .attr_jid_core("val", zadazi::binary::Jid(*it->second.lid, zadazi::binary::JidServer::Lid))
                .build());
      users.push_back(NodeBuilder("user")
                          .attr_jid_core("jid", zadazi::binary::Jid(it->first, zadazi::binary::JidServer::Pn))
                          .children(std::move(children))
                          .build());
    }
    asked.push_back(std::move(names));
    return NodeBuilder("iq")
        .attr_str_core("type", "result")
        .children(
            {NodeBuilder("usync")
                 .children({NodeBuilder("result").build(), NodeBuilder("list").children(std::move(users)).build()})
                 .build()})
        .build();
  }
};

}  // namespace orvalis::devices::testing
