#pragma once
// The one-time move of mail accounts from the installation-wide key-value
// store's legacy layout into the user's mail database. Done once per database
// (marker "legacy_migration_v1"); a failed run is logged and retried at the next start.
#include <optional>
#include <string>
#include <vector>

#include "mail/store/mail_store.h"

namespace tevra {

class KvStore;

struct CutoverSummary {
  int accounts_written = 0;
  int tables_dropped = 0;
  std::vector<std::string> skipped;  // reasons, in the order they arose
};

// Runs the cutover unless the marker is there; reports the outcome on stderr
// only. Answers the summary of a run that finished, none when it was done
// already or failed.
std::optional<CutoverSummary> run_legacy_cutover(MailStore& store, KvStore& kv_store);

}  // namespace tevra
