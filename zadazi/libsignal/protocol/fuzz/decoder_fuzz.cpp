// Feeds arbitrary bytes to every decoder of wire messages and stored records, and to the schema forms of
// the pre-keys. The first byte picks the decoder; a decoded record is encoded again and must decode to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/libsignal/protocol/messages.h"
#include "zadazi/libsignal/protocol/schema_records.h"

using namespace zadazi::libsignal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  const std::optional<engine::ReservationToken> token = engine::ReservationToken{};
  switch (data[0] % 11) {
    case 0:
      (void)protocol::SignalMessage::from_slice(in);
      break;
    case 1:
      (void)protocol::parse_ciphertext_message(zadazi::base::Bytes::copy_from(in));
      break;
    case 2:
      (void)protocol::SenderKeyMessage::from_bytes(zadazi::base::Bytes::copy_from(in));
      break;
    case 3:
      (void)protocol::SenderKeyDistributionMessage::from_bytes(zadazi::base::Bytes::copy_from(in));
      break;
    case 4: {
      auto r = engine::decode_session_record(in, token);
      if (r) {
        std::vector<std::uint8_t> once;
        engine::encode_session_record(*r, token, once);
        auto again = engine::decode_session_record(once, token);
        if (!again) std::abort();
        std::vector<std::uint8_t> twice;
        engine::encode_session_record(*again, token, twice);
        if (once != twice) std::abort();
      }
      break;
    }
    case 5: {
      auto r = engine::decode_sender_key_record(in, token);
      if (r) {
        const std::vector<std::uint8_t> once = engine::encode_sender_key_record(*r, token);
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
    case 9: {
      // The schema's form, then the engine's strict read of its encoding; a record read back must survive
      // the way out and in again unchanged.
      auto m = message_schema::PreKeyRecordMessage::decode(in);
      if (!m) break;
      auto r = engine::pre_key_from_schema(std::move(*m));
      if (!r) break;
      auto again = engine::pre_key_from_schema(engine::pre_key_to_schema(r->id, r->key_pair));
      if (!again || again->id != r->id || again->key_pair.public_key != r->key_pair.public_key ||
          !(again->key_pair.private_key == r->key_pair.private_key))
        std::abort();
      break;
    }
    case 10: {
      auto m = message_schema::SignedPreKeyRecordMessage::decode(in);
      if (!m) break;
      auto r = engine::signed_pre_key_from_schema(std::move(*m));
      if (!r) break;
      auto out = engine::signed_pre_key_to_schema(r->id, r->key_pair, r->signature, {});
      out.timestamp = r->timestamp;
      if (engine::encode_signed_prekey_record(out) != engine::serialize_signed_pre_key_record(*r)) std::abort();
      break;
    }
    default:
      (void)protocol::validate_pairwise_ciphertext(std::vector<std::uint8_t>(in.begin(), in.end()), (size & 1) != 0);
      break;
  }
  return 0;
}
