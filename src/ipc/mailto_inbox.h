#pragma once
// Pending mailto links, oldest first. Nothing adds to it yet; `mail_take_mailto` drains it.
#include <string>
#include <vector>

#include "util/guarded.h"

namespace tevra {

struct MailtoInbox {
  Guarded<std::vector<std::string>> links;
};

}  // namespace tevra
