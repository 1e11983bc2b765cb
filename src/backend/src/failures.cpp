#include "velmora/backend/failures.h"

#include <fmt/format.h>

namespace velmora::backend {

namespace base = zadazi::base;

namespace {
base::DynError with_message(fmt::format_string<std::string> format, base::ErrorRef error) {
  return base::make_error(fmt::format(format, error.message()));
}
}  // namespace

base::DynError device_store_open_failed(base::DynError cause) {
  return base::add_context("Could not open the device store", std::move(cause));
}
base::DynError device_store_compat_failed(base::DynError cause) {
  return base::add_context("Device store compatibility task failed", std::move(cause));
}
base::DynError client_start_failed(base::ErrorRef build_error) {
  return with_message("Could not start WhatsApp: {}", build_error);
}
base::DynError read_receipt_failed(base::ErrorRef client_error) {
  return with_message("Failed to send read receipt: {}", client_error);
}
base::DynError played_receipt_failed(base::ErrorRef client_error) {
  return with_message("Failed to send played receipt: {}", client_error);
}
base::DynError call_peer_not_an_address(base::ErrorRef address_error) {
  return with_message("not a WhatsApp JID: {}", address_error);
}
base::DynError call_rejection_refused(base::ErrorRef call_error) {
  return with_message("WhatsApp refused the rejection: {}", call_error);
}
base::DynError camera_thread_not_started(base::DynError cause) {
  return base::add_context("camera thread could not be started", std::move(cause));
}
base::DynError camera_thread_failed(base::ErrorRef join_error) {
  return with_message("the camera thread failed: {}", join_error);
}
base::DynError update_checksum_text_invalid(base::DynError cause) {
  return base::add_context("Invalid update checksum text", std::move(cause));
}

std::string release_check_failed_line(const base::DynError& failure) {
  return fmt::format("could not check for a newer release: {:#}", failure);
}
std::string archive_key_delete_failed_line(const base::DynError& failure) {
  return fmt::format("could not delete a removed account's archive key: {:#}", failure);
}

}  // namespace velmora::backend
