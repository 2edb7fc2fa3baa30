#pragma once
// One address of a header, a thread row, a message view or a draft.
#include <string>

namespace tevra {

struct Address {
  std::string name;
  std::string email;
  bool operator==(const Address&) const = default;
};

}  // namespace tevra
