// The failure texts of the backend worker, of call media and of the self-update, each made in one place.
// Contexts keep the error they sit on as their source; formatted texts take the other error's message and
// drop the error.
#pragma once

#include <string>
#include <string_view>

#include "zadazi/base/dyn_error.h"
#include "zadazi/base/error.h"

namespace velmora::backend {

// Starting the backend: over the StoreError of opening the account's protocol store.
[[nodiscard]] zadazi::base::DynError device_store_open_failed(zadazi::base::DynError cause);
// Over the join failure of the store's blocking compatibility step.
[[nodiscard]] zadazi::base::DynError device_store_compat_failed(zadazi::base::DynError cause);
// "Could not start WhatsApp: {}" with the client build failure's message.
[[nodiscard]] zadazi::base::DynError client_start_failed(zadazi::base::ErrorRef build_error);

// Receipts and calls: the client's or call code's failure, by its message.
[[nodiscard]] zadazi::base::DynError read_receipt_failed(zadazi::base::ErrorRef client_error);
[[nodiscard]] zadazi::base::DynError played_receipt_failed(zadazi::base::ErrorRef client_error);
// A call command whose peer address does not parse, with the address parser's message.
[[nodiscard]] zadazi::base::DynError call_peer_not_an_address(zadazi::base::ErrorRef address_error);
// The service did not accept the rejection of an incoming call.
[[nodiscard]] zadazi::base::DynError call_rejection_refused(zadazi::base::ErrorRef call_error);

// Call media: over the I/O error of starting the camera thread; the thread's join failure by its message.
[[nodiscard]] zadazi::base::DynError camera_thread_not_started(zadazi::base::DynError cause);
[[nodiscard]] zadazi::base::DynError camera_thread_failed(zadazi::base::ErrorRef join_error);

// Self-update: over the invalid UTF-8 error of a downloaded checksum list.
[[nodiscard]] zadazi::base::DynError update_checksum_text_invalid(zadazi::base::DynError cause);

// Log lines that write a failure in its alternate form (the whole chain): "could not check for a newer
// release: {:#}" (the self-update's check) and "could not delete a removed account's archive key: {:#}".
[[nodiscard]] std::string release_check_failed_line(const zadazi::base::DynError& failure);
[[nodiscard]] std::string archive_key_delete_failed_line(const zadazi::base::DynError& failure);

}  // namespace velmora::backend
