// The receive path of the frame layer, from one transport message to one stanza: the frame is opened with
// the socket's read cipher, unpacked (flag byte, inflated when compressed) and decoded. Every failure is a
// SocketError: the cipher's as Cipher, the codec's as Marshal, so a caller meets one error type per frame.
#pragma once

#include <expected>

#include "zadazi/base/bytes.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/socket/noise_socket.h"

namespace zadazi::socket {

// A frame that fails to open leaves the read counter where it was, as decrypt_frame does.
[[nodiscard]] std::expected<binary::DecodedNode, SocketError> receive_node(NoiseSocket& socket, base::Bytes payload);

}  // namespace zadazi::socket
