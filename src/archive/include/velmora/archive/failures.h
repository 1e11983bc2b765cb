// The failure texts of the local archive and of chat export, each made in one place. A context keeps the
// error it sits on as its source, so the alternate display goes on with the underlying failure.
#pragma once

#include "zadazi/base/dyn_error.h"

namespace velmora::archive {

// Over the system random source's error: creating the 32-byte archive key failed.
[[nodiscard]] zadazi::base::DynError key_generation_failed(zadazi::base::DynError cause);
// Over the SQLite binding's error: the database engine has no cipher support.
[[nodiscard]] zadazi::base::DynError encryption_unsupported(zadazi::base::DynError cause);
// Over the SQLite binding's error: the first query after applying the keyring key failed.
[[nodiscard]] zadazi::base::DynError keyring_key_rejected(zadazi::base::DynError cause);
// Over the I/O error: the encrypted copy of a plain archive could not be moved over it.
[[nodiscard]] zadazi::base::DynError encrypted_copy_not_moved(zadazi::base::DynError cause);
// Over the I/O error: an attachment of an exported chat could not be read.
[[nodiscard]] zadazi::base::DynError attachment_unreadable(zadazi::base::DynError cause);
// A stored message's content could not be read back; the reader's error is dropped, since it may quote
// the message.
[[nodiscard]] zadazi::base::DynError archived_message_unreadable();

}  // namespace velmora::archive
