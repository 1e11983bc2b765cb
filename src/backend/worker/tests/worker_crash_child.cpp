// The worker in a process of its own, for the kill test: a linked account's worker on its folder against
// the stand-in, running until the test kills it. Arguments: account folder, stand-in URL, root key (hex),
// root serial, store key (hex).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "stand_in_setup.h"

namespace {

std::array<std::uint8_t, 32> from_hex(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s folder url root-hex root-serial store-key-hex\n", argv[0]);
    return 2;
  }
  velmora::backend::StartArgs args;
  args.account_id = "1";
  args.archive_folder = argv[1];
  args.attachments_folder = std::string(argv[1]) + "/files";
  args.basic_key_store = true;
  args.blocking_threads = 2;
  args.client_setup = std::make_shared<velmora::backend::testing::StandInSetup>(
      argv[2], orvalis::client::TrustRoot{from_hex(argv[3]), static_cast<std::uint32_t>(std::stoul(argv[4]))},
      from_hex(argv[5]));
  auto handle = velmora::backend::start(std::move(args));
  handle.fire_start_gate();
  // The reports are not read: the queue only grows until the kill.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
