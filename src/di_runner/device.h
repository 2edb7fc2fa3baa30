#pragma once
// The name of this computer as the page shows it.
#include <string>

namespace tevra {

// $COMPUTERNAME, else $HOSTNAME (either taken even when empty, if valid UTF-8), else the host name;
// trimmed, control characters dropped, at most 60 characters; "This computer" when nothing is left.
[[nodiscard]] std::string machine_name();

}  // namespace tevra
