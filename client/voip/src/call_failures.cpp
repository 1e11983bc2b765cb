#include "orvalis/voip/call_failures.h"

#include <fmt/format.h>

namespace orvalis::voip {

namespace base = zadazi::base;

base::DynError call_id_missing(std::string_view tag, base::ErrorRef attr_failure) {
  return base::make_error("<{}> missing 'call-id': {}", tag, attr_failure.message());
}

base::DynError call_creator_missing(std::string_view tag) { return base::make_error("<{}> missing 'call-creator'", tag); }

base::DynError call_attrs_failed(std::string_view tag, base::ErrorRef attr_failure) {
  return base::make_error("<{}> attrs: {}", tag, attr_failure.message());
}

base::DynError call_audio_enc_missing(base::ErrorRef attr_failure) {
  return base::make_error("<audio> missing 'enc': {}", attr_failure.message());
}

base::DynError call_key_unpad_failed(const base::DynError& failure) {
  return base::make_error("message unpad failed: {}", failure.message());
}

base::DynError call_key_decrypt_failed(base::ErrorRef signal_failure) {
  return base::make_error("Signal decrypt failed: {}", signal_failure.message());
}

base::DynError datagram_dialer_failed(const base::DynError& failure) {
  return base::make_error("datagram dialer: {:#}", failure);
}

base::DynError relay_connect_failed(const base::DynError& last, std::string_view tried) {
  return base::make_error("relay connect: {}; tried {}", last.message(), tried);
}

base::DynError two_failures(const base::DynError& first, const base::DynError& second) {
  return base::make_error("{}; {}", first.message(), second.message());
}

base::DynError dtls_connect_failed(std::string_view why) { return base::make_error("dtls connect: {}", why); }
base::DynError dtls_config_failed(std::string_view why) { return base::make_error("dtls config: {}", why); }
base::DynError dtls_certificate_failed(std::string_view why) {
  return base::make_error("dtls self-signed cert: {}", why);
}

}  // namespace orvalis::voip
