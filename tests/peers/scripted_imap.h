#pragma once
// Starts tests/peers/scripted_imap.py: an IMAP server that plays a fixed script
// over TLS (certificate of the shared test CA) for every connection.
//
//   auto s = peers::ScriptedImap::start(R"([{"send": "* OK hi"}, {"expect": "\\S+ LOGIN .*"}, ...])");
//   s->port();  s->received();   // the client's lines so far
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/process.h"
#include "util/result.h"

namespace tevra::peers {

struct ScriptedOptions {
  bool plain = false;               // no TLS at all (a TLS client then fails its handshake)
  std::optional<std::string> cert;  // another certificate name from TestCa::issue
  std::vector<std::string> sans;    // its subjectAltNames
};

class ScriptedImap {
 public:
  static Result<std::unique_ptr<ScriptedImap>> start(const std::string& script_json,
                                                     const ScriptedOptions& options = {});
  ~ScriptedImap();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> received() const;

 private:
  ScriptedImap(TempDir dir) : dir_(std::move(dir)) {}
  TempDir dir_;
  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace tevra::peers
