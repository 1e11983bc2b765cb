#include "velmora/archive/failures.h"

namespace velmora::archive {

namespace base = zadazi::base;

base::DynError key_generation_failed(base::DynError cause) {
  return base::add_context("Could not generate an archive key", std::move(cause));
}
base::DynError encryption_unsupported(base::DynError cause) {
  return base::add_context("This build does not support encrypted archives", std::move(cause));
}
base::DynError keyring_key_rejected(base::DynError cause) {
  return base::add_context("The archive could not be unlocked with its OS keyring key", std::move(cause));
}
base::DynError encrypted_copy_not_moved(base::DynError cause) {
  return base::add_context("Could not replace the archive with its encrypted copy", std::move(cause));
}
base::DynError attachment_unreadable(base::DynError cause) {
  return base::add_context("An attachment could not be read; try exporting without attachments", std::move(cause));
}
base::DynError archived_message_unreadable() { return base::make_error("An archived message could not be read"); }

}  // namespace velmora::archive
