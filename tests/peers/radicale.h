#pragma once
// A private Radicale CalDAV server for integration tests: TLS on a free loopback port with a
// certificate of the shared test CA, users from a plain htpasswd file, collections written
// straight into its storage folder.
//
//   auto rad = peers::Radicale::start();
//   rad->add_calendar("alice", "work", R"({"tag": "VCALENDAR", "D:displayname": "Work"})");
//   rad->add_event("alice", "work", "e1.ics", ics_text);
//   rad->origin();   // "https://127.0.0.1:<port>"
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "peers/process.h"
#include "util/result.h"

namespace tevra::peers {

class Radicale {
 public:
  // Users "alice" (password "alice-pw") and "bob" (password "bob-pw").
  static Result<std::unique_ptr<Radicale>> start();
  ~Radicale();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // A collection with the given properties (Radicale's .Radicale.props JSON).
  [[nodiscard]] Status add_calendar(const std::string& user, const std::string& name, const std::string& props);
  [[nodiscard]] Status add_event(const std::string& user, const std::string& calendar, const std::string& file,
                                 const std::string& ics);

 private:
  Radicale(TempDir dir, std::uint16_t port) : dir_(std::move(dir)), port_(port) {}
  TempDir dir_;
  std::uint16_t port_;
  std::optional<ChildProcess> process_;
};

}  // namespace tevra::peers
