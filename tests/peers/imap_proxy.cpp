/*
 * Turns ProxyOptions into the command line of a Python proxy script, runs the script as a child
 * process and steers it while it runs. All traffic between the two sides goes through files in one
 * temporary directory: start() waits for the port file, the arm functions create or remove flag
 * files, set_refusal_words() replaces a text file, and received() parses the log. Flag files
 * wanted from the start are made before the child is started. The destructor stops the child first
 * and then shows the ends of both logs if the test failed.
 */
#include "peers/imap_proxy.h"

#include <fstream>
#include <sstream>

#include "peers/failure_log.h"
#include "peers/peer_port.h"
#include "peers/test_ca.h"

namespace tevra::peers {

namespace fs = std::filesystem;

Result<std::unique_ptr<ImapProxy>> ImapProxy::start(std::uint16_t upstream_port, const ProxyOptions& options) {
  const TestCa& ca = TestCa::shared();
  std::unique_ptr<ImapProxy> p(new ImapProxy(TempDir::create("imap-proxy")));
  const fs::path d = p->dir_.path();
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(TEVRA_TEST_SOURCE_DIR) + "/tests/peers/imap_proxy.py",
                                "--upstream-port", std::to_string(upstream_port),
                                "--port-file", (d / "port").string(),
                                "--log", (d / "received.log").string(),
                                "--cert", ca.server_cert.string(),
                                "--key", ca.server_key.string()};
  // The script is told of the drop flag file only together with a pattern, so arm_drop() has an
  // effect only if drop was set here. The same holds for slow and refuse with their own files.
  if (!options.drop.empty()) {
    argv.insert(argv.end(), {"--drop", options.drop, "--drop-armed-file", (d / "dropping").string()});
    if (options.drop_armed) TRY(p->arm_drop(true));
  }
  if (!options.drop_words.empty()) argv.insert(argv.end(), {"--drop-words", options.drop_words});
  if (options.refuse_from > 0) argv.insert(argv.end(), {"--refuse-from", std::to_string(options.refuse_from)});
  if (!options.spoil.empty()) argv.insert(argv.end(), {"--spoil", options.spoil});
  if (!options.withhold.empty()) argv.insert(argv.end(), {"--withhold", options.withhold});
  if (!options.rewrite.empty())
    argv.insert(argv.end(), {"--rewrite", options.rewrite, "--rewrite-to", options.rewrite_to});
  if (options.esearch) argv.push_back("--esearch");
  if (!options.withhold_fetch.empty()) argv.insert(argv.end(), {"--withhold-fetch", options.withhold_fetch});
  if (options.withhold_bodies_only) argv.push_back("--withhold-bodies-only");
  if (options.drop_fetch_uid > 0) argv.insert(argv.end(), {"--drop-fetch-uid", std::to_string(options.drop_fetch_uid)});
  if (options.drop_fetch_bodies_only) argv.push_back("--drop-fetch-bodies-only");
  // Passed whatever the options are, unlike the other flag files, because several options share
  // this one switch.
  argv.insert(argv.end(), {"--armed-file", (d / "armed").string()});
  if (options.armed) TRY(p->arm(true));
  if (!options.slow.empty()) {
    argv.insert(argv.end(), {"--slow", options.slow, "--slow-seconds", std::to_string(options.slow_seconds),
                             "--slow-armed-file", (d / "slowing").string()});
    if (options.slow_armed) TRY(p->arm_slow(true));
  }
  if (!options.refuse.empty()) {
    argv.insert(argv.end(), {"--refuse", options.refuse, "--refuse-words", options.refuse_words, "--refuse-after",
                             std::to_string(options.refuse_after), "--refuse-armed-file", (d / "refusing").string(),
                             "--refuse-words-file", (d / "refuse-words").string(), "--refuse-verb",
                             options.refuse_bad ? "BAD" : "NO"});
    if (options.refuse_armed) TRY(p->arm_refusal(true));
  }
  // From here on the script may look at its flag files, which is why the arming is done above: the
  // first connection already finds the chosen state.
  auto child = TRY(ChildProcess::start(argv, ChildOptions{.log = d / "proxy.log"}));
  p->process_.emplace(std::move(child));
  auto port = wait_for_port_file(d / "port", *p->process_, std::chrono::seconds(30));
  // The message is put together while p still owns the directory; p is destroyed only on the way
  // out, which also stops a child that runs but never reported a port.
  if (!port) return fail("IMAP proxy did not start (" + port.error() + "): " + file_tail(d / "proxy.log"));
  p->port_ = *port;
  return p;
}

ImapProxy::~ImapProxy() {
  // Empty when start() returned before the child was running.
  if (process_) process_->stop();
  show_tail_on_failure("the IMAP proxy's output", dir_.path() / "proxy.log");
  show_tail_on_failure("the lines the IMAP proxy relayed from the client", dir_.path() / "received.log");
}

namespace {

Status arm_file(const fs::path& file, bool on) {
  std::error_code ec;
  if (!on) {
    // Removing a file that isn't there sets no error, so disarming twice is fine.
    fs::remove(file, ec);
    if (ec) return fail("cannot disarm the IMAP proxy: " + ec.message());
    return {};
  }
  // Only the existence of the file is checked afterwards; its single newline carries nothing.
  // Arming twice just rewrites it.
  std::ofstream(file).put('\n');
  if (!fs::exists(file)) return fail("cannot arm the IMAP proxy");
  return {};
}

}  // namespace

Status ImapProxy::arm(bool on) { return arm_file(dir_.path() / "armed", on); }

Status ImapProxy::arm_refusal(bool on) { return arm_file(dir_.path() / "refusing", on); }

Status ImapProxy::arm_slow(bool on) { return arm_file(dir_.path() / "slowing", on); }

Status ImapProxy::arm_drop(bool on) { return arm_file(dir_.path() / "dropping", on); }

Status ImapProxy::set_refusal_words(const std::string& words) {
  const fs::path file = dir_.path() / "refuse-words";
  const fs::path part = dir_.path() / "refuse-words.part";
  // The unnamed stream is closed at the end of this statement, so the words are on file before the
  // rename. The rename replaces the old file in one step, and a reader gets either the old words
  // or the new ones, not half a line.
  std::ofstream(part) << words << '\n';
  std::error_code ec;
  fs::rename(part, file, ec);
  if (ec) return fail("cannot set the IMAP proxy's refusal words: " + ec.message());
  return {};
}

std::vector<std::pair<int, std::string>> ImapProxy::received() const {
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream in(read_file(dir_.path() / "received.log"));
  // A log line "3 a1 NOOP" becomes {3, "a1 NOOP"}: only the first space separates, later ones
  // belong to the text. A line without a space is skipped, while one that doesn't begin with a
  // number would make stoi throw.
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    lines.emplace_back(std::stoi(line.substr(0, space)), line.substr(space + 1));
  }
  return lines;
}

}  // namespace tevra::peers
