// Large headers through the whole program: tevra-ipc connects a Dovecot account whose inbox holds 20
// messages with 20 MB headers among 40 ordinary ones, all within the first sync's newest batch (one
// header chunk), and runs until all 60 are stored and every body is fetched. Prints the time and the
// program's peak resident memory (VmHWM) beside its anchor. TEVRA_BENCH_IPC names another tevra-ipc to
// measure instead (an earlier build, for a before-and-after).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/mail_probe.h"
#include "dovecot_corpus.h"
#include "peers/keyring.h"
#include "support/ipc_child.h"
// The peer and child helpers are test sources; a benchmark program builds them in.
#define TEVRA_TEST_BINARY_DIR TEVRA_BENCH_BINARY_DIR
#include "peers/dovecot.cpp"
#include "peers/keyring.cpp"
#include "peers/failure_log.cpp"
#include "peers/peer_port.cpp"
#include "peers/process.cpp"
#include "peers/test_ca.cpp"
#include "support/ipc_child.cpp"

namespace {

using namespace tevra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLarge = 20;
constexpr std::size_t kHeaderBytes = 20'000'000;
constexpr int kOrdinary = 40;
constexpr double kAnchorMb = 150;

std::string large_header_message(const std::string& id) {
  std::string m = "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Large header " + id +
                  "\r\nDate: Mon, 14 Dec 2026 06:00:00 +0000\r\nMessage-ID: <" + id + ">\r\nX-Filler: start";
  const std::string fold = "\r\n " + std::string(996, 'f');
  m.reserve(kHeaderBytes + 64);
  while (m.size() < kHeaderBytes) m += fold;
  return m + "\r\n\r\nthe body of " + id + "\r\n";
}

std::vector<std::string> ordinary(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i)
    out.push_back(test::raw_message("plain" + std::to_string(i) + "@x", "Plain " + std::to_string(i), "body"));
  return out;
}

}  // namespace

int main() {
  peers::TestCa::shared();
  auto keyring = test::KeyringPeer::start();
  if (!keyring) {
    std::fprintf(stderr, "keyring: %s\n", keyring.error().c_str());
    return 1;
  }
  auto dv = peers::Dovecot::start({});
  if (!dv) {
    std::fprintf(stderr, "dovecot: %s\n", dv.error().c_str());
    return 1;
  }
  // The large ones between the ordinary ones: all 60 in the first sync's newest 100.
  bool added = (*dv)->add_messages("INBOX", ordinary(0, kOrdinary / 2)).has_value();
  for (int i = 0; added && i < kLarge; ++i)
    added = (*dv)->add_messages("INBOX", {large_header_message("large" + std::to_string(i) + "@x")}).has_value();
  added = added && (*dv)->add_messages("INBOX", ordinary(kOrdinary / 2, kOrdinary)).has_value();
  if (!added) {
    std::fprintf(stderr, "could not fill the inbox\n");
    return 1;
  }

  auto home = peers::TempDir::create("tevra-large-headers-bench");
  std::vector<std::pair<std::string, std::string>> env{{"XDG_DATA_HOME", home.path().string()},
                                                       {"DBUS_SESSION_BUS_ADDRESS", (*keyring)->bus_address()},
                                                       {"TEVRA_IPC_DRAIN_SECONDS", "1"}};
  // The child helper runs the tevra-ipc of TEVRA_BUILD_DIR when set.
  if (const char* other = std::getenv("TEVRA_BENCH_IPC"))
    ::setenv("TEVRA_BUILD_DIR", std::filesystem::path(other).parent_path().c_str(), 1);
  auto ipc = test::IpcChild::start(env, home.path() / "stderr.log");
  if (!ipc) {
    std::fprintf(stderr, "tevra-ipc: %s\n", ipc.error().c_str());
    return 1;
  }
  test::IpcChild& h = **ipc;
  if (auto r = h.call("auth_set_cloud_session", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}}, 60s);
      !r) {
    std::fprintf(stderr, "auth_set_cloud_session: %s\n", r.error().c_str());
    return 1;
  }
  const auto t0 = Clock::now();
  Json input = {{"provider", "imap"},      {"email", (*dv)->user},     {"password", (*dv)->password},
                {"imapHost", "localhost"}, {"imapPort", (*dv)->port()}, {"smtpHost", "localhost"},
                {"smtpPort", 465},         {"historyDepth", "everything"}};
  if (auto r = h.call("mail_connect_password", {{"input", input}}, 300s); !r) {
    std::fprintf(stderr, "mail_connect_password: %s\n", r.error().c_str());
    return 1;
  }
  const auto db = home.path() / "com.tevra.desktop" / "tevra" / "mail" / "u1" / "mail.db";
  const int total = kLarge + kOrdinary;
  const bool stored = test::eventually([&] { return test::db_count(db, "SELECT count(*) FROM messages") == total; }, 600s);
  const double stored_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const bool bodies = stored && test::eventually(
                                    [&] { return test::db_count(db, "SELECT count(*) FROM messages WHERE body_state = 'none'") == 0; },
                                    600s);
  const double bodies_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double peak = bench::peak_rss_mb(std::to_string(h.pid()));
  if (!stored || !bodies) {
    std::fprintf(stderr, "%lld of %d stored, %lld bodies missing\n",
                 static_cast<long long>(test::db_count(db, "SELECT count(*) FROM messages")), total,
                 static_cast<long long>(test::db_count(db, "SELECT count(*) FROM messages WHERE body_state = 'none'")));
    return 1;
  }
  std::printf("program large headers %d x %zu MB + %d ordinary: all %d stored in %.1f s, bodies by %.1f s, "
              "peak %.0f MB (anchor < %.0f MB)%s\n",
              kLarge, kHeaderBytes / 1'000'000, kOrdinary, total, stored_s, bodies_s, peak, kAnchorMb,
              bench::past_anchor(peak < kAnchorMb));
  return 0;
}
