// Files batches of messages into the archive given as the first argument (its key in the basic store beside
// it) and prints "committed N" after batch N is released, until it is killed.
#include <cstdio>
#include <string>

#include "velmora/archive/archive.h"

int main(int argc, char** argv) {
  using namespace velmora::archive;
  if (argc < 3) return 2;
  const std::filesystem::path path = argv[1];
  const long first = std::stol(argv[2]);
  auto store = make_key_store(KeyStorage::BasicFile, path);
  auto archive = Archive::open(path, *store);
  if (!archive) {
    std::fprintf(stderr, "%s\n", archive.error().alternate().c_str());
    return 1;
  }
  for (long batch = first;; ++batch) {
    auto filed = archive->in_batch([&]() -> Result<void> {
      const std::string chat = std::to_string(batch % 7) + "@s.whatsapp.net";
      TRY(archive->ensure_chat(chat, "Chat"));
      for (int i = 0; i < 20; ++i) {
        StoredMessage m;
        m.chat = chat;
        m.id = std::to_string(batch) + "-" + std::to_string(i);
        m.sender = chat;
        m.timestamp = batch;
        m.content = velmora::content::kind::Text{"batch " + std::to_string(batch) + " message " + std::to_string(i),
                                                 std::nullopt};
        TRY(archive->store_message(m));
      }
      return {};
    });
    if (!filed) {
      std::fprintf(stderr, "%s\n", filed.error().alternate().c_str());
      return 1;
    }
    std::printf("committed %ld\n", batch);
    std::fflush(stdout);
  }
}
