// The service's app-state collections in the "w:sync:app:state" namespace, kept as the phone writes them:
// the stand-in phone holds the app-state sync key it shares with the client, encrypts each mutation
// (AES-256-CBC value blobs, value and index MACs under keys expanded from that key), keeps every
// collection's LT-hash, and signs each patch with its snapshot and patch MACs. Requests are answered with
// the patches after the asked version, a page at a time ("has_more_patches"), or with the error a test set
// (400, 404, 409). A patch a client sends is checked as the service checks it (its base version, key id,
// every value MAC, the decrypted index against its index MAC, the LT-hash it leads to against the snapshot
// MAC, the patch MAC): a stale base is answered 409 with the newer patches, a bad patch 400, a good one
// becomes the collection's next version. Its cryptography and protobuf reading are its own, straight over
// OpenSSL. Install once per server; thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora_test/chat_server/crypto.h"
#include "velmora_test/chat_server/script.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

class ChatServer;

// Encoded SyncActionValue payloads the phone writes.
namespace sync_value {
[[nodiscard]] Bytes pin(bool pinned, std::int64_t timestamp_ms);
[[nodiscard]] Bytes archive(bool archived, std::int64_t timestamp_ms);
[[nodiscard]] Bytes mute(bool muted, std::int64_t end_ms, std::int64_t timestamp_ms);
[[nodiscard]] Bytes push_name(const std::string& name);
[[nodiscard]] Bytes pn_for_lid_chat(const std::string& pn_jid);
// A status privacy action of `mode` with the given address list.
[[nodiscard]] Bytes status_privacy(int mode, const std::vector<std::string>& jids);
}  // namespace sync_value

struct PhoneMutation {
  bool remove = false;
  std::string index_json;  // e.g. ["pin_v1","123@s.whatsapp.net"]
  Bytes value;             // an encoded SyncActionValue
};

// A mutation of a patch the client sent, as the service decrypted it.
struct ReceivedMutation {
  bool remove = false;
  std::string index_json;
  Bytes value;  // the encoded SyncActionValue
  std::uint64_t action_version = 0;
};
struct ReceivedPatch {
  std::string collection;
  std::uint64_t base_version = 0;
  bool accepted = false;
  std::string verdict;  // "accepted", "conflict", or why it was refused
  std::vector<ReceivedMutation> mutations;
};

class AppStateService : public std::enable_shared_from_this<AppStateService> {
 public:
  AppStateService(Bytes key_id, Key32 key_data);

  [[nodiscard]] const Bytes& key_id() const { return key_id_; }
  [[nodiscard]] const Key32& key_data() const { return key_data_; }

  // The phone writes one patch to a collection (its next version).
  void add_patch(const std::string& collection, const std::vector<PhoneMutation>& mutations);
  // Patches sent per answer; further ones are announced with has_more_patches.
  void set_page_size(std::size_t n);
  // The next `times` requests of the collection are answered with <error code>.
  void refuse(const std::string& collection, std::uint16_t code, int times = 1);
  // The next patch written gets a patch MAC with one bit changed.
  void spoil_next_patch_mac();
  // The next patch added carries no patch MAC at all.
  void drop_next_patch_mac();
  // The next patch added keeps its mutations on the media hosts: an external blob under `direct_path`
  // (shared by every patch given the same path), the patch naming it as its external mutations.
  void externalise_next_patch(std::string direct_path);
  // The blobs the media hosts serve, by direct path.
  [[nodiscard]] std::map<std::string, Bytes> blobs() const;
  [[nodiscard]] std::uint64_t version(const std::string& collection) const;
  // The phone's answer to a snapshot-recovery request: the collection as it stands, its records in
  // plaintext (SyncdSnapshotRecovery: version, name, records with payload, key id and value MAC, LT-hash).
  [[nodiscard]] Bytes recovery_payload(const std::string& collection) const;
  [[nodiscard]] int requests() const;
  // The (name, return_snapshot, version) of every collection asked about, in order.
  [[nodiscard]] std::vector<std::tuple<std::string, std::string, std::string>> asks() const;

  // Every patch clients sent, in order, with the service's verdict.
  [[nodiscard]] std::vector<ReceivedPatch> received() const;
  // Waits until at least `n` patches were received; false when the limit passed first.
  [[nodiscard]] bool wait_received(std::size_t n, std::chrono::milliseconds limit) const;
  // The value the collection holds for the index, decrypted; none when the index has none.
  [[nodiscard]] std::optional<Bytes> value_of(const std::string& collection, const std::string& index_json) const;

  void install(ChatServer& server);
  [[nodiscard]] Node answer(const Node& request);

 private:
  struct Collection {
    std::uint64_t version = 0;
    std::array<std::uint8_t, 128> hash{};
    std::map<Bytes, Bytes> values;  // index MAC -> value MAC
    struct Plain {
      std::string index_json;
      Bytes value;
    };
    std::map<Bytes, Plain> plain;  // index MAC -> what the phone wrote
    std::vector<Bytes> patches;    // encoded SyncdPatch of version i + 1
  };
  struct Refusal {
    std::uint16_t code = 0;
    int times = 0;
  };

  Bytes key_id_;
  Key32 key_data_;
  std::array<Key32, 5> keys_{};
  mutable std::mutex mutex_;
  std::map<std::string, Collection> collections_;
  std::map<std::string, Refusal> refusals_;
  std::size_t page_size_ = 100;
  bool spoil_patch_mac_ = false;
  bool drop_patch_mac_ = false;
  std::optional<std::string> external_path_;
  std::map<std::string, Bytes> blobs_;
  int requests_ = 0;
  std::vector<std::tuple<std::string, std::string, std::string>> asks_;
  std::vector<ReceivedPatch> received_;
  mutable std::condition_variable received_changed_;

  // Under mutex_: the verdict on one sent patch, the collection advanced when it holds.
  Node take_patch(const std::string& name, std::uint64_t base, const Bytes& patch);
  Node::Children patches_after(const Collection& c, std::uint64_t from, bool& more) const;
};

}  // namespace velmora_test::chat_server
