#pragma once
// The threads `open_mail_store` starts beside a store: the thread that stores
// a sync's header chunks and the log checkpointer. They live as long as the
// store; a store made any other way has neither.
#include "mail/store/mail_store.h"
#include "mail/store/store_thread.h"
#include "mail/store/wal_checkpointer.h"

namespace tevra {

[[nodiscard]] StoreThread* store_chunk_thread(const MailStore& store);
// Null also when the checkpointer could not start (the writer then checkpoints itself).
[[nodiscard]] WalCheckpointer* store_checkpointer(const MailStore& store);

}  // namespace tevra
