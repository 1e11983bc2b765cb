#include "zadazi/socket/frame_receiver.h"

#include "zadazi/binary/stream.h"

namespace zadazi::socket {

std::expected<binary::DecodedNode, SocketError> receive_node(NoiseSocket& socket, base::Bytes payload) {
  std::expected<base::Bytes, NoiseError> plain = socket.decrypt_frame(std::move(payload));
  if (!plain) return std::unexpected(SocketError::cipher(std::move(plain.error())));
  std::expected<base::Bytes, binary::BinaryError> body = binary::unpack_frame(*plain);
  if (!body) return std::unexpected(SocketError::marshal(std::move(body.error())));
  std::expected<binary::DecodedNode, binary::BinaryError> node = binary::unmarshal_shared(std::move(*body));
  if (!node) return std::unexpected(SocketError::marshal(std::move(node.error())));
  return std::move(*node);
}

}  // namespace zadazi::socket
