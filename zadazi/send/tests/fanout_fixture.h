// A sending account over in-memory Signal stores and a set of peer devices that hand out real bundles and
// decrypt what the fan-out produced for them: the fixture of the fan-out tests and benchmarks.
#pragma once

#include <zadazi/runtime/test_runtime.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "memory_stores.h"
#include "message_schema/message.schema.h"
#include "zadazi/binary/node.h"
#include "zadazi/group_routing/routing_info.h"
#include "zadazi/libsignal/protocol/operations.h"
#include "zadazi/libsignal/protocol/sender.h"
#include "zadazi/send/client_context.h"
#include "zadazi/send/fanout_encrypt.h"

namespace zadazi::send::testing {

namespace lt = libsignal::testing;
namespace lp = libsignal::protocol;
namespace le = libsignal::engine;
using binary::Jid;

// One device of another user (or of the account), with its own Signal state.
struct Peer {
  Jid jid;
  std::unique_ptr<lt::Party> party;
  std::map<std::string, le::SenderKeyRecord> sender_keys;  // by sender-key name

  Peer(Jid j, std::uint64_t seed)
      : jid(std::move(j)), party(std::make_unique<lt::Party>(std::string(session_address_of(jid).name()), 0, seed)) {}

  [[nodiscard]] keys::PreKeyBundle bundle() const;
  // Decrypts a pairwise copy from `from`; the padded plaintext.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decrypt(const Jid& from, std::string_view type,
                                                                              const std::vector<std::uint8_t>& bytes);
};

class MemorySendStores final : public SendStores {
 public:
  MemorySendStores(lt::MemorySessionStore& s, lt::MemoryIdentityStore& i, lt::MemorySenderKeyStore& k)
      : sessions_(s), identities_(i), sender_keys_(k) {}
  lp::SessionStore& sessions() override { return sessions_; }
  lp::IdentityKeyStore& identities() override { return identities_; }
  lp::SenderKeyStore& sender_keys() override { return sender_keys_; }
  runtime::Task<HeldLock> lock_sender_key(std::string name) override;
  runtime::Task<HeldLock> lock_sender_key_setup(std::string name) override;
  std::unique_ptr<SendStores> clone_box() override {
    ++clones;
    return std::make_unique<MemorySendStores>(sessions_, identities_, sender_keys_);
  }
  std::vector<std::string> locks_taken;
  int clones = 0;

 private:
  lt::MemorySessionStore& sessions_;
  lt::MemoryIdentityStore& identities_;
  lt::MemorySenderKeyStore& sender_keys_;
};

// The client side: devices, bundles and LIDs the service would answer, and what the fan-out asked.
class FakeContext final : public ClientContext {
 public:
  SendingIdentityRole role = SendingIdentityRole::Companion;
  std::map<std::string, std::vector<Jid>> user_devices;  // by user text
  std::vector<Peer*> peers;                              // bundles handed out
  // Another source of bundles (the stand-in's peers), asked first.
  std::function<std::optional<keys::PreKeyBundle>(const Jid&)> bundle_source;
  std::map<std::string, std::string> lids;             // phone-number user to LID user
  std::optional<std::uint16_t> fetch_error;            // the whole fetch fails with this code
  std::map<std::string, std::uint16_t> device_errors;  // by device text: named in the reply
  std::set<std::string> stale_bundles;                 // refused by the authenticity check
  std::map<std::uint16_t, std::uint64_t> counters;
  std::vector<std::vector<Jid>> fetches;
  std::vector<Jid> identity_changes;
  int session_locks = 0;

  SendingIdentityRole sending_identity_role() override { return role; }
  runtime::Task<std::expected<std::vector<Jid>, base::DynError>> get_user_devices(std::vector<Jid> users) override;
  runtime::Task<std::expected<PreKeyBundleMap, base::DynError>> fetch_prekeys(std::vector<Jid> devices) override;
  runtime::Task<std::expected<prekeys::PreKeyFetchResponse, base::DynError>> fetch_prekeys_detailed(
      std::vector<Jid> devices) override;
  runtime::Task<std::expected<void, base::DynError>> check_prekey_bundle_authenticity(
      Jid device, const keys::PreKeyBundle& bundle) override;
  runtime::Task<std::expected<std::shared_ptr<const group_routing::GroupRoutingInfo>, base::DynError>> group_info(
      Jid group) override;
  runtime::Task<std::optional<std::string>> lookup_lid_for_pn(std::string pn_user) override;
  void spawn_identity_change(const Jid& device) override { identity_changes.push_back(device); }
  void spawn_identity_change_with_details(const Jid& device, const lp::IdentityChange&) override {
    identity_changes.push_back(device);
  }
  void record_send_stat(std::uint16_t kind, std::uint16_t, std::uint64_t amount) override {
    if (amount != 0) counters[kind] += amount;
  }
  runtime::Task<HeldLock> lock_device_sessions(std::vector<Jid> devices) override;
};

// The sending account: its device, its stores.
struct Account {
  Jid own_pn;
  std::optional<Jid> own_lid;
  lt::Party self;
  lt::MemorySenderKeyStore sender_keys;
  MemorySendStores stores;

  explicit Account(Jid pn, std::optional<Jid> lid = std::nullopt, std::uint64_t seed = 7)
      : own_pn(std::move(pn)),
        own_lid(std::move(lid)),
        self(std::string(session_address_of(own_pn).name()), 0, seed),
        stores(self.sessions, self.identities, sender_keys) {}
};

// The sending account, the peer devices and the client side that answers for them, on one test runtime.
struct World {
  Account account;
  std::vector<std::unique_ptr<Peer>> peers;
  FakeContext context;
  runtime::TestRuntime rt;

  World(Jid own_pn, std::optional<Jid> own_lid, std::uint64_t peer_seeds)
      : account(std::move(own_pn), std::move(own_lid)), seeds_(peer_seeds) {}

  // A peer device; with `bundle` the fetch hands out its bundle.
  Peer& add(Jid jid, bool bundle = true) {
    peers.push_back(std::make_unique<Peer>(std::move(jid), seeds_ + peers.size()));
    if (bundle) context.peers.push_back(peers.back().get());
    return *peers.back();
  }
  [[nodiscard]] Peer* find(const Jid& jid) {
    for (auto& p : peers)
      if (binary::JidEqual{}(p->jid, jid)) return p.get();
    return nullptr;
  }

 private:
  std::uint64_t seeds_;
};

// Every <to> of a <participants> child: (device text, enc type, bytes, enc node).
struct ToEntry {
  Jid device;
  std::string type;
  std::vector<std::uint8_t> bytes;
  const binary::Node* enc = nullptr;
};
[[nodiscard]] std::vector<ToEntry> to_entries(const binary::Node& stanza);
[[nodiscard]] std::optional<std::string> attr(const binary::Node& node, std::string_view key);

[[nodiscard]] message_schema::Message text_message(std::string text);

// The padding check: 1 to 16 bytes, each the length; the unpadded bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> unpad(const std::vector<std::uint8_t>& padded);

}  // namespace zadazi::send::testing
