// Feeds arbitrary bytes to every decoder of wire messages and stored records. The first byte picks the
// decoder; a decoded record is encoded again and must decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/libsignal/protocol/messages.h"

using namespace zadazi::libsignal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  const std::optional<engine::ReservationToken> token = engine::ReservationToken{};
  switch (data[0] % 9) {
    case 0:
      (void)protocol::SignalMessage::from_slice(in);
      break;
    case 1:
      (void)protocol::parse_ciphertext_message(std::make_shared<const Bytes>(in.begin(), in.end()));
      break;
    case 2:
      (void)protocol::SenderKeyMessage::from_bytes(std::make_shared<const Bytes>(in.begin(), in.end()));
      break;
    case 3:
      (void)protocol::SenderKeyDistributionMessage::from_bytes(std::make_shared<const Bytes>(in.begin(), in.end()));
      break;
    case 4: {
      auto r = engine::decode_session_record(in, token);
      if (r) {
        Bytes once;
        engine::encode_session_record(*r, token, once);
        auto again = engine::decode_session_record(once, token);
        if (!again) std::abort();
        Bytes twice;
        engine::encode_session_record(*again, token, twice);
        if (once != twice) std::abort();
      }
      break;
    }
    case 5: {
      auto r = engine::decode_sender_key_record(in, token);
      if (r) {
        const Bytes once = engine::encode_sender_key_record(*r, token);
        auto again = engine::decode_sender_key_record(once, token);
        if (!again || engine::encode_sender_key_record(*again, token) != once) std::abort();
      }
      break;
    }
    case 6:
      (void)engine::decode_pre_key_record(in);
      break;
    case 7:
      (void)engine::decode_signed_pre_key_record(in);
      break;
    default:
      (void)protocol::validate_pairwise_ciphertext(Bytes(in.begin(), in.end()), (size & 1) != 0);
      break;
  }
  return 0;
}
