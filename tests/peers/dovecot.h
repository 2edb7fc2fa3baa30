#pragma once
// A private Dovecot IMAP server for integration tests: implicit TLS on a free
// loopback port with a certificate of the shared test CA, users and mail in a
// temporary folder, special-use folders Sent, Drafts, Trash, Junk and Archive.
// Works as root (mail runs as nobody, logins as dovenull) and as a plain user.
//
//   auto dv = peers::Dovecot::start({});                 // Dovecot's full capability list
//   auto dv = peers::Dovecot::start({.capabilities = "IMAP4rev1 IDLE UIDPLUS"});  // a variant
//   dv->port(); dv->user; dv->password;
//   dv->add_messages("INBOX", {raw1, raw2});             // Maildir files, before or during a test
//   dv->doveadm({"mailbox", "create", "-u", dv->user, "Entwürfe"});
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/process.h"
#include "util/result.h"

namespace tevra::peers {

// Gives the tree under `root` to uid:gid, as Dovecot's mail processes need. Dovecot moves and removes
// files there as it runs: an entry gone since its folder was listed is no fault. `listed` runs between
// an entry's listing and its change (a test's stand-in for Dovecot).
[[nodiscard]] Status chown_tree(const std::filesystem::path& root, int uid, int gid,
                                const std::function<void(const std::filesystem::path&)>& listed = {});

struct DovecotOptions {
  // Replaces the advertised capability list after login (imap_capability); empty
  // keeps Dovecot's own. Dovecot still honours the commands it stops announcing.
  std::string capabilities;
  std::string extra_config;  // appended to dovecot.conf
  bool special_use_folders = true;  // Sent, Drafts, Trash, Junk, Archive with their attributes
  std::string password = "p\"ss\\word";  // the user's password; the default needs escaping on the wire
};

class Dovecot {
 public:
  static Result<std::unique_ptr<Dovecot>> start(const DovecotOptions& options = {});
  ~Dovecot();

  std::uint16_t port() const { return port_; }
  const std::string user = "alice@example.test";
  std::string password;

  // doveadm with this instance's configuration; the output on success.
  [[nodiscard]] Result<std::string> doveadm(const std::vector<std::string>& args, const std::string& input = {});
  // The UIDs of the messages of `mailbox` a doveadm search query matches ("ALL", "HEADER Subject x"),
  // in the server's order.
  [[nodiscard]] Result<std::vector<std::uint32_t>> search(const std::string& mailbox,
                                                          const std::vector<std::string>& query = {"ALL"});
  // Delivers messages into a folder through `doveadm save` (one call per message).
  [[nodiscard]] Status save(const std::string& mailbox, const std::string& raw);
  // Writes messages straight into the Maildir of `mailbox` (INBOX or a top-level
  // folder, created when missing): fast for large corpora. `mtime` sets INTERNALDATE.
  [[nodiscard]] Status add_messages(const std::string& mailbox, const std::vector<std::string>& raws,
                                    std::optional<long> mtime = std::nullopt);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  Dovecot(TempDir dir, std::uint16_t port) : dir_(std::move(dir)), port_(port) {}
  TempDir dir_;
  std::uint16_t port_;
  std::optional<ChildProcess> process_;
  int mail_uid_ = 0, mail_gid_ = 0;
  std::uint64_t file_counter_ = 0;
};

}  // namespace tevra::peers
