#include "orvalis/requests/frame_decoder.h"

#include "platform/log/log.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/stream.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kRecvLog = "Client/Recv";

std::optional<ReceivedNode> decode_whole(const zadazi::base::Bytes& plain) {
  auto body = zadazi::binary::unpack_frame(plain);
  if (!body) {
    platform::log::warn(kRecvLog, "Failed to decompress frame: {}", body.error().message());
    return std::nullopt;
  }
  auto ref = zadazi::binary::unmarshal_node(*body);
  if (!ref) {
    platform::log::warn(kRecvLog, "Failed to unmarshal node: {}", ref.error().message());
    return std::nullopt;
  }
  return ReceivedNode{zadazi::binary::Node::to_owned_interned(*ref), std::move(*body)};
}

// True when the frame went to a streaming waiter.
bool hand_to_stream(const zadazi::base::Bytes& plain, WaiterTable& waiters) {
  if (plain.empty()) {
    platform::log::warn(kRecvLog, "Failed to decode frame: {}", zadazi::binary::BinaryError::empty_data().message());
    return true;  // nothing to decode either way
  }
  auto body = plain.slice_from(1);
  auto reader = (plain[0] & 0x02) != 0 ? zadazi::binary::NodeStreamReader::over_inflater(std::move(body))
                                       : zadazi::binary::NodeStreamReader::over_bytes(std::move(body));
  auto head = reader.next_event();
  if (!head) {
    platform::log::warn(kRecvLog, "Failed to decode frame: {}", head.error().message());
    return true;
  }
  const auto& node = head->node;
  if (node.tag.view() != "iq") return false;
  const auto* type = node.attr("type");
  const auto* id = node.attr("id");
  if (type == nullptr || id == nullptr || type->as_str().view() != "result") return false;
  auto waiter = waiters.take_streaming(id->as_str().view());
  if (!waiter) return false;
  platform::log::debug(kRecvLog, "<iq type=\"result\"> consumed as a stream");
  if (waiter->consume) waiter->consume(StreamingInput(std::ref(reader)));
  return true;
}

}  // namespace

std::optional<ReceivedNode> decode_plain_frame(const zadazi::base::Bytes& plain, WaiterTable& waiters,
                                               bool streaming_allowed) {
  // A frame that is not handed over is read again from its start: the peek only read the head.
  if (streaming_allowed && hand_to_stream(plain, waiters)) return std::nullopt;
  return decode_whole(plain);
}

}  // namespace orvalis::client
