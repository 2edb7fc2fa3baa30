// How long a send and a mark-read wait while the account asks again for 100,000 messages its server keeps
// back, through the whole program.
//
// Dovecot holds an INBOX of 100,000 generated messages (dovecot_corpus.h) and one ordinary unread message,
// the marker; an IMAP proxy in front of it keeps back the FETCH answers of every INBOX UID but the marker's (a
// server that can't read those messages), and the account sends through the SMTP peer. tevra-ipc connects
// the account with its whole history, in the foreground, and records the 100,000 as withheld; once its
// retry walks them piece by piece, messages are queued and the marker is marked read and unread in turn at
// spread-out moments (random gaps of 2 to 10 s). Each send is timed from the moment its outbox row became due
// (the shortest undo delay the command takes, 5 s, after it was queued) until the SMTP peer holds it; each
// mark from the moment its operation became due (after its undo window) until Dovecot shows the flag.
// Prints the median and the highest of each beside its anchor (within 5 s), each sample in order, and the
// retry pieces the account asked for meanwhile, one a pass of its loop. TEVRA_BENCH_IPC measures another
// tevra-ipc (program_host.h). Exits non-zero only when it could not run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dovecot_corpus.h"
#include "mail/sync/withheld.h"
#include "peers/imap_proxy.h"
#include "peers/keyring.h"
#include "peers/smtp.h"
#include "program_host.h"
// The peer helpers are test sources; a benchmark program builds them in.
#include "peers/dovecot.cpp"
#include "peers/failure_log.cpp"
#include "peers/imap_proxy.cpp"
#include "peers/keyring.cpp"
#include "peers/peer_port.cpp"
#include "peers/process.cpp"
#include "peers/smtp.cpp"
#include "peers/test_ca.cpp"

namespace {

using namespace tevra;
using namespace std::chrono_literals;
using bench::Clock;
using bench::IpcHost;
using Json = nlohmann::json;

constexpr int kWithheld = 100000;
constexpr int kSamples = 16;  // sends and marks in turn
constexpr double kAnchorSeconds = 5.0;
// The shortest undo delay mail_queue_send takes; any other value gets a longer one.
constexpr int kUndoSeconds = 5;
// A sample not seen this long after it became due is counted as missed, at this wait.
constexpr auto kSampleLimit = 60s;
const std::string kMarkerId = "marker@withheld.bench";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void say(const std::string& text) {
  std::fprintf(stderr, "withheld_send_bench: %s\n", text.c_str());
  std::fflush(stderr);
}
// The exit status of a run that could not go on.
int failed(const std::string& why) {
  say(why);
  return 1;
}

// Requests to the program, numbered on from those bench::sign_in and friends use.
class Calls {
 public:
  explicit Calls(IpcHost& h) : h_(h) {}
  // The "ok" part of the answer.
  Result<Json> call(const std::string& cmd, Json args, std::chrono::seconds limit = 60s) {
    const int id = next_++;
    h_.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    auto answer = h_.answer(id, limit);
    if (!answer) return fail(cmd + ": no answer within " + std::to_string(limit.count()) + " s");
    if (!answer->contains("ok")) return fail(cmd + ": " + answer->dump());
    return (*answer)["ok"];
  }

 private:
  IpcHost& h_;
  int next_ = 10000;
};

// The marker, dated now so it is the newest message of the folder.
std::string marker_message() {
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: The marker\r\nDate: " + std::string(date) +
         "\r\nMessage-ID: <" + kMarkerId + ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Marked read and unread while the rest is kept back.\r\n";
}

// The UID Dovecot gives the marker. Its file name sorts after the corpus's, so it is the folder's last
// message: asking Dovecot for that one's Message-ID also has it index the whole folder first.
Result<std::uint32_t> marker_uid(peers::Dovecot& dv) {
  const std::string status = TRY(dv.doveadm({"-f", "tab", "mailbox", "status", "-u", dv.user, "uidnext", "INBOX"}));
  unsigned long next = 0;
  if (std::sscanf(status.c_str(), "mailbox uidnext INBOX %lu", &next) != 1 || next < 2)
    return fail("unexpected doveadm mailbox status: " + status);
  const std::uint32_t uid = static_cast<std::uint32_t>(next - 1);
  const std::string fetched = TRY(dv.doveadm({"-f", "tab", "fetch", "-u", dv.user, "hdr.message-id", "mailbox", "INBOX",
                                              "uid", std::to_string(uid)}));
  if (fetched.find(kMarkerId) == std::string::npos)
    return fail("the folder's last message (UID " + std::to_string(uid) + ") is not the marker: " + fetched);
  return uid;
}

// The folders other than INBOX number their UIDs from 1,000,000 on, out of the proxy's reach: what the account
// files there (the copies of its sent messages) is answered as any server would.
constexpr int kFolderUidDigits = 7;
Status number_other_folders(peers::Dovecot& dv) {
  const std::string listed = TRY(dv.doveadm({"mailbox", "list", "-u", dv.user}));
  std::istringstream in(listed);
  for (std::string name; std::getline(in, name);) {
    if (name.empty() || name == "INBOX") continue;
    TRY(dv.doveadm({"mailbox", "update", "-u", dv.user, "--min-next-uid", "1000000", name}));
  }
  return {};
}

// Whether Dovecot holds the marker as read; none when doveadm failed.
std::optional<bool> marker_seen(peers::Dovecot& dv, std::uint32_t uid) {
  auto out = dv.doveadm({"-f", "tab", "fetch", "-u", dv.user, "flags", "mailbox", "INBOX", "uid", std::to_string(uid)});
  if (!out) return std::nullopt;
  return out->find("\\Seen") != std::string::npos;
}

// The retry pieces the account asked for so far: each a UID SEARCH of one run of withheld UIDs ("a:b").
// A body fetch's search names single UIDs, and the first sync searches no UID set.
int pieces_asked(const peers::ImapProxy& proxy) {
  int n = 0;
  for (const auto& [conn, line] : proxy.received()) {
    const auto at = line.find(" UID SEARCH UID ");
    if (at == std::string::npos) continue;
    const auto set = line.find_first_of(" ", at + 16);
    if (line.substr(at + 16, set == std::string::npos ? std::string::npos : set - at - 16).find(':') !=
        std::string::npos)
      ++n;
  }
  return n;
}

// The last `lines` lines of the program's standard error, without its notes of what the first sync found
// withheld (one a header batch: they would fill it).
std::string tail_of(const std::string& file, std::size_t lines) {
  std::ifstream in(file);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);)
    if (line.find("no answer to the header fetch") == std::string::npos) all.push_back(line);
  std::string out;
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "  " + all[i] + "\n";
  return out;
}

struct Sample {
  bool send = false;
  std::string subject;         // of a send
  bool want_seen = false;      // of a mark: read or unread
  std::int64_t asked_ms = 0;   // when the request went out
  std::int64_t due_ms = 0;     // when its outbox row or operation became due
  std::int64_t seen_ms = -1;   // when the peer held it; -1 while not yet
  bool missed = false;         // not seen within kSampleLimit of becoming due
  std::int64_t end_ms() const { return missed ? due_ms + kSampleLimit / 1ms : seen_ms; }
  double wait_s() const { return static_cast<double>(end_ms() - due_ms) / 1000; }
  double whole_s() const { return static_cast<double>(end_ms() - asked_ms) / 1000; }
};

void report(const char* what, const std::vector<Sample>& samples, bool send) {
  std::vector<double> waits, whole;
  int missed = 0;
  for (const Sample& s : samples) {
    if (s.send != send) continue;
    waits.push_back(s.wait_s());
    whole.push_back(s.whole_s());
    missed += s.missed ? 1 : 0;
  }
  if (waits.empty()) return;
  const double median = bench::median(waits);
  const double highest = *std::max_element(waits.begin(), waits.end());
  std::printf("withheld %-9s %d withheld: median %.2f s, highest %.2f s of %zu from when each was due (anchor: "
              "within %.0f s)%s; from the request %.2f s median (undo delay included)",
              what, kWithheld, median, highest, waits.size(), kAnchorSeconds,
              bench::past_anchor(highest <= kAnchorSeconds && missed == 0), bench::median(whole));
  if (missed > 0) std::printf("; %d not there %lld s after due", missed, static_cast<long long>(kSampleLimit / 1s));
  std::printf("\n");
}

int run() {
  peers::TestCa::shared();  // its certificate is trusted by the program through the environment
  auto keyring = test::KeyringPeer::start();
  if (!keyring) return failed("keyring: " + keyring.error());
  // The first secret stored wakes the keyring up, which can take seconds: done before anything is timed.
  (void)peers::run_command({"/usr/bin/secret-tool", "store", "--label=warm-up", "service", "tevra-bench", "account",
                            "warm-up"},
                           "x", 60s, {{"DBUS_SESSION_BUS_ADDRESS", (*keyring)->bus_address()}});
  auto dv = bench::start_dovecot_with_corpus(kWithheld);
  if (!dv) return failed("dovecot: " + dv.error());
  if (auto added = (*dv)->add_messages("INBOX", {marker_message()}); !added) return failed("marker: " + added.error());
  auto uid = marker_uid(**dv);
  if (!uid) return failed("marker: " + uid.error());
  if (auto numbered = number_other_folders(**dv); !numbered) return failed("folders: " + numbered.error());
  // Every INBOX FETCH answer but the marker's is kept back; the other folders' UIDs are longer.
  auto proxy = peers::ImapProxy::start((*dv)->port(), {.withhold_fetch = "(?!" + std::to_string(*uid) + "$)[0-9]{1," +
                                                                         std::to_string(kFolderUidDigits - 1) + "}"});
  if (!proxy) return failed("proxy: " + proxy.error());
  auto smtp = peers::SmtpServer::start({.user = (*dv)->user, .password = (*dv)->password});
  if (!smtp) return failed("smtp: " + smtp.error());

  auto home = peers::TempDir::create("tevra-withheld-bench");
  const std::string log = (home.path() / "stderr.log").string();
  auto host = IpcHost::start(IpcHost::binary(),
                             {"XDG_DATA_HOME=" + (home.path() / "data").string(),
                              "DBUS_SESSION_BUS_ADDRESS=" + (*keyring)->bus_address(), "TEVRA_IPC_DRAIN_SECONDS=1"},
                             log);
  if (!host) return failed("tevra-ipc: " + host.error());
  IpcHost& h = **host;
  Calls calls(h);
  if (auto signed_in = bench::sign_in(h); !signed_in) return failed(signed_in.error());
  auto account = bench::connect_account(h, **dv, (*proxy)->port(), (*smtp)->port());
  if (!account) return failed(account.error());
  if (auto fg = calls.call("mail_set_foreground", {{"foreground", true}}); !fg) return failed(fg.error());
  if (auto asked = bench::request_backfill(h, *account); !asked) return failed(asked.error());

  // Until the account holds the marker, has recorded the rest as withheld and its retry walks them.
  const auto db = bench::program_db(home.path() / "data");
  const auto t0 = Clock::now();
  const auto setup_limit = t0 + 15min;
  auto last_said = t0;
  std::string marker_thread;
  std::int64_t withheld = 0;
  int pieces = 0;
  for (;;) {
    if (marker_thread.empty()) {
      const std::string sql = "SELECT thread_id FROM messages WHERE message_id = '" + kMarkerId + "'";
      const auto t = bench::db_texts(db, sql.c_str());
      if (!t.empty()) marker_thread = t.front();
    }
    withheld = bench::db_count(db, "SELECT COALESCE(SUM(last_uid - first_uid + 1), 0) FROM withheld_ranges");
    if (withheld >= kWithheld) pieces = pieces_asked(**proxy);
    if (!marker_thread.empty() && withheld >= kWithheld && pieces > 0) break;
    if (Clock::now() >= setup_limit) {
      return failed("after 15 minutes: marker thread '" + marker_thread + "', " + std::to_string(withheld) +
                    " withheld, " + std::to_string(pieces) + " retry pieces\n" + tail_of(log, 20));
    }
    if (Clock::now() - last_said >= 30s) {
      last_said = Clock::now();
      say(std::to_string(withheld) + " withheld after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(last_said - t0).count()) + " s");
    }
    std::this_thread::sleep_for(withheld >= kWithheld ? 1s : 250ms);
  }
  auto accounts = calls.call("mail_list_accounts", Json::object());
  const std::int64_t counted =
      accounts && !accounts->empty() ? (*accounts)[0].value("withheldCount", std::int64_t{-1}) : std::int64_t{-1};
  say(std::to_string(withheld) + " withheld (the account says " + std::to_string(counted) + ") after " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count()) +
      " s; measuring");

  // The samples, at random gaps; a mark waits for the one before it to show, since they take turns on one flag.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> gap_ms(2000, 10000);
  std::vector<Sample> samples;
  const int pieces0 = pieces_asked(**proxy);
  const auto m0 = Clock::now();
  auto next_at = m0;
  bool seen_now = false;  // the marker arrives unread
  auto pending_mark = [&] {
    return std::any_of(samples.begin(), samples.end(),
                       [](const Sample& s) { return !s.send && s.seen_ms < 0 && !s.missed; });
  };
  for (;;) {
    const std::int64_t now = wall_ms();
    const bool open =
        std::any_of(samples.begin(), samples.end(), [](const Sample& s) { return s.seen_ms < 0 && !s.missed; });
    if (samples.size() == kSamples && !open) break;
    const bool send_turn = samples.size() % 2 == 0;
    if (samples.size() < kSamples && Clock::now() >= next_at && (send_turn || !pending_mark())) {
      Sample s;
      s.send = send_turn;
      s.asked_ms = now;
      if (s.send) {
        s.subject = "Beside the withheld " + std::to_string(samples.size() + 1);
        Json doc = {{"fromAddr", (*dv)->user}, {"to", {"Bob <bob@example.org>"}}, {"subject", s.subject},
                    {"text", "Sent while the account asks again for what its server keeps back."}};
        auto saved = calls.call("mail_save_draft", {{"input", {{"accountId", *account}, {"doc", doc}}}});
        if (!saved) return failed(saved.error());
        auto queued = calls.call("mail_queue_send",
                                 {{"input", {{"draftId", (*saved)["draftId"]}, {"undoSeconds", kUndoSeconds}}}});
        if (!queued) return failed(queued.error());
        s.due_ms = (*queued)["sendAtMs"].get<std::int64_t>();
      } else {
        seen_now = !seen_now;
        s.want_seen = seen_now;
        auto applied = calls.call("mail_apply_op", {{"input", {{"kind", seen_now ? "mark_read" : "mark_unread"},
                                                                {"threadIds", {marker_thread}}}}});
        if (!applied) return failed(applied.error());
        s.due_ms = std::max(s.asked_ms, (*applied)["undoUntilMs"].get<std::int64_t>());
      }
      samples.push_back(std::move(s));
      next_at = Clock::now() + std::chrono::milliseconds(gap_ms(rng));
    }
    // What the peers hold now.
    std::optional<std::vector<peers::SmtpReceived>> sent;
    for (Sample& s : samples) {
      if (s.seen_ms >= 0 || s.missed) continue;
      const std::int64_t at = wall_ms();
      if (s.send) {
        if (!sent) sent = (*smtp)->messages();
        for (const auto& m : *sent)
          if (m.data.find("Subject: " + s.subject + "\r\n") != std::string::npos) s.seen_ms = at;
      } else if (at >= s.due_ms - 500) {  // nothing goes out while the operation can still be undone
        if (marker_seen(**dv, *uid) == s.want_seen) s.seen_ms = wall_ms();
      }
      if (s.seen_ms < 0 && at > s.due_ms + kSampleLimit / 1ms) s.missed = true;
    }
    std::this_thread::sleep_for(50ms);
  }
  const double measured_s = std::chrono::duration<double>(Clock::now() - m0).count();
  const int pieces_during = pieces_asked(**proxy) - pieces0;

  report("send", samples, true);
  report("mark-read", samples, false);
  std::printf("withheld samples  %d withheld: wait from due, in order:", kWithheld);
  for (const Sample& s : samples)
    std::printf(" %s %.2f", s.send ? "send" : (s.want_seen ? "read" : "unread"), s.wait_s());
  std::printf(" s\n");
  // One piece a pass of the account's loop: their pace is the loop's.
  std::printf("withheld retry    %d withheld: %d pieces of %d UIDs asked for in the %.0f s measured, one every %.1f s "
              "(%lld withheld; the account says %lld)\n",
              kWithheld, pieces_during, static_cast<int>(kWithheldRetryPiece), measured_s,
              pieces_during > 0 ? measured_s / pieces_during : 0.0, static_cast<long long>(withheld),
              static_cast<long long>(counted));
  std::fflush(stdout);
  const bool within = std::all_of(samples.begin(), samples.end(),
                                  [](const Sample& s) { return !s.missed && s.wait_s() <= kAnchorSeconds; });
  if (!within) say("past its anchor; the end of the program's standard error:\n" + tail_of(log, 30));
  return 0;
}

}  // namespace

int main() { return run(); }
