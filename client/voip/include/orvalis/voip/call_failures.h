// The failure texts of the client's call code, each made in one place: the offer's call key, the relay
// transport's sockets and connection, and its secure data channel.
#pragma once

#include <string_view>

#include "zadazi/base/dyn_error.h"

namespace orvalis::voip {

// Contexts over the I/O error of the relay transport's UDP socket.
inline constexpr zadazi::base::StaticText kBindUdp = "bind udp";
inline constexpr zadazi::base::StaticText kConnectUdpToRelay = "connect udp to relay";
inline constexpr zadazi::base::StaticText kLocalUdpAddr = "local udp addr";

// "message unpad failed: {}" and "Signal decrypt failed: {}" (decrypting an offer's call key).
[[nodiscard]] zadazi::base::DynError call_key_unpad_failed(const zadazi::base::DynError& failure);
[[nodiscard]] zadazi::base::DynError call_key_decrypt_failed(zadazi::base::ErrorRef signal_failure);
// "datagram dialer: {:#}" (the whole chain of the socket failure).
[[nodiscard]] zadazi::base::DynError datagram_dialer_failed(const zadazi::base::DynError& failure);
// "relay connect: {}; tried {}" (the last failure; the endpoints tried).
[[nodiscard]] zadazi::base::DynError relay_connect_failed(const zadazi::base::DynError& last, std::string_view tried);
// "{}; {}": one connection step that ended with two failures.
[[nodiscard]] zadazi::base::DynError two_failures(const zadazi::base::DynError& first,
                                                  const zadazi::base::DynError& second);
// The call stanza parser's attribute failures; each takes the attribute reader's message and drops the error:
// "<{}> missing 'call-id': {}", "<{}> missing 'call-creator'", "<{}> attrs: {}" (offer, offer_notice,
// preaccept, accept, reject, transport, relaylatency, video, terminate, call, audio) and
// "<audio> missing 'enc': {}".
[[nodiscard]] zadazi::base::DynError call_id_missing(std::string_view tag, zadazi::base::ErrorRef attr_failure);
[[nodiscard]] zadazi::base::DynError call_creator_missing(std::string_view tag);
[[nodiscard]] zadazi::base::DynError call_attrs_failed(std::string_view tag, zadazi::base::ErrorRef attr_failure);
[[nodiscard]] zadazi::base::DynError call_audio_enc_missing(zadazi::base::ErrorRef attr_failure);
// "dtls connect: {}", "dtls config: {}", "dtls self-signed cert: {}" (the DTLS library's message).
[[nodiscard]] zadazi::base::DynError dtls_connect_failed(std::string_view why);
[[nodiscard]] zadazi::base::DynError dtls_config_failed(std::string_view why);
[[nodiscard]] zadazi::base::DynError dtls_certificate_failed(std::string_view why);

}  // namespace orvalis::voip
