// The application updater against a loopback HTTPS release server: a newer release is found,
// downloaded with progress events, verified and put in place of a test AppImage (a script that
// prints its version), and the program restarts; every refusal leaves the AppImage as it was.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <vector>

#include "context/updater/plugin.h"
#include "context/updater/updater.h"
#include "peers/bundle_fake.h"
#include "peers/oauth_fake.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tevra::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sent as a header through the settings and looked for again in the requests the server recorded.
constexpr const char* kInstallId = "5f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
// The shebang makes these runnable, so a test can find out which version is in place by running
// the file.
constexpr const char* kOldApp = "#!/bin/sh\necho 1.10.0\n";
// 21 bytes long, 10 for the first line and 11 for the second. The expected content length and the
// bytes missing from the truncated download rest on this size.
constexpr const char* kNewApp = "#!/bin/sh\necho 2.0.0\n";

// The buffer includes room for the NUL that sodium writes, and the resize below drops it again.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Keeps the channel messages in the order of arrival, each with its channel id. The lock lets
// messages arrive on another thread than the one that reads them.
class RecordingSink : public ipc::ChannelSink {
 public:
  Status send(std::uint64_t id, const Json& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back({id, message});
    return {};
  }
  // Hands out a copy made under the lock, so the caller can walk through it while further messages
  // come in.
  std::vector<std::pair<std::uint64_t, Json>> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, Json>> messages_;
};

// An application whose restart only counts, so that the test process lives on and can check
// whether a restart was asked for.
class UpdaterApp : public test::TestApp {
 public:
  std::shared_ptr<ipc::ChannelSink> channel_sink() override { return sink; }
  void restart() override { ++restarts; }
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Atomic, as the call to restart may come from another thread than the test's.
  std::atomic<int> restarts{0};
};

// The release server: the feed path answers `feed`, "/files/<name>" answers `files[name]`.
struct ReleaseServer {
  // Guards feed and files, which requests read while a test changes them. It is not recursive:
  // offer() takes it, so a caller must not hold it then.
  std::mutex mutex;
  // Until a release is offered the feed answers 204, which stands for no update.
  test::FakeResponse feed{204, ""};
  std::map<std::string, test::FakeResponse> files;
  // Declared last and so destroyed first, before the answers that its handler reads.
  std::unique_ptr<test::HttpsFake> https;

  static std::unique_ptr<ReleaseServer> start() {
    auto s = std::make_unique<ReleaseServer>();
    // The handler keeps a plain pointer to the server object. It stays valid after the return
    // because moving the unique_ptr does not move the object.
    auto https = test::HttpsFake::start([p = s.get()](const test::FakeRequest& r) { return p->answer(r); });
    // SetUp turns this null into a test failure.
    if (!https) return nullptr;
    s->https = std::move(*https);
    return s;
  }
  test::FakeResponse answer(const test::FakeRequest& r) {
    std::lock_guard lock(mutex);
    // What the endpoint template in settings() becomes for version 1.10.0. If a placeholder were
    // filled in differently, the feed would answer 404.
    if (r.path == "/desktop/production/linux/x86_64/1.10.0") return feed;
    if (r.path.starts_with("/files/")) {
      // Drops the 7 characters of "/files/", so "/files/T.AppImage" is looked up as "T.AppImage".
      if (auto it = files.find(r.path.substr(7)); it != files.end()) return it->second;
    }
    return {404, ""};
  }
  std::string url(const std::string& name) const { return https->origin() + "/files/" + name; }
  // Publishes `bytes` under `name` and offers it as `version`, signed with `key`.
  void offer(const std::string& version, const std::string& name, const std::string& bytes,
             const test::SigningKey& key) {
    // Built before the lock is taken, since the address and the signature need neither feed nor
    // files.
    Json release = {{"version", version},
                    {"notes", "What changed"},
                    {"pub_date", "2026-12-01T10:00:00Z"},
                    {"url", url(name)},
                    {"signature", b64(key.minisign(bytes, true, "timestamp:1 file:" + name))}};
    std::lock_guard lock(mutex);
    // Feed and file change under one lock, so a request cannot see the new release without its
    // download.
    feed = {200, release.dump()};
    files[name] = {200, bytes, "application/octet-stream"};
  }
  std::vector<test::FakeRequest> requests_for(std::string_view prefix) const {
    std::vector<test::FakeRequest> out;
    for (auto& r : https->requests()) {
      if (r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
};

// Each test starts with its own release server and an old AppImage in a temporary folder. Tests
// adjust settings(), install them with use() and then send commands through call().
class AppUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = ReleaseServer::start();
    ASSERT_TRUE(server);
    appimage = dir / "Tevra.AppImage";
    test::write_file(appimage, kOldApp);
    // The file has to be executable for run_appimage(), and the install test expects the same mode
    // on its replacement.
    fs::permissions(appimage, fs::perms(0755));
  }

  // Reads the address of the current server, so it must be called after the server is started or
  // exchanged.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {server->https->origin() + "/desktop/production/{{target}}/{{arch}}/{{current_version}}"};
    s.pubkey = b64("untrusted comment: minisign public key 0807060504030201\n" + key.minisign_public_line() + "\n");
    s.current_version = "1.10.0";
    s.headers = {{"Tevra-Install-Id", kInstallId}};
    s.appimage = appimage;
    // The client needs this authority to accept the certificate of the loopback server.
    s.ca_file = test::test_ca_file();
    return s;
  }
  void use(UpdaterSettings s) { app.states().manage(std::make_shared<AppUpdater>(std::move(s))); }

  // Runs one "plugin:updater|<command>" to its answer.
  Result<Json> call(const std::string& command, Json args = Json::object()) {
    // Shared with the callback, so that an answer arriving after the timeout still finds a living
    // promise.
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto answer = done->get_future();
    handle_updater_command(app, command, std::move(args), [done](Result<Json> r) { done->set_value(std::move(r)); });
    // Turns a command that does not answer into a plain failure instead of a test that hangs.
    if (answer.wait_for(60s) != std::future_status::ready) return fail("no answer in 60 s");
    return answer.get();
  }

  // What the AppImage prints when it is run.
  std::string run_appimage() const {
    std::string out;
    if (FILE* p = ::popen(appimage.c_str(), "r")) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // Files in the AppImage's folder besides the AppImage (staged downloads left behind).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path())) {
      if (e.path() != appimage) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Members are destroyed from last to first: the application with its updater goes before the
  // server it talks to, and the folder goes at the very end.
  test::TempDir dir;
  fs::path appimage;
  std::unique_ptr<ReleaseServer> server;
  test::SigningKey key = test::SigningKey::generate();
  UpdaterApp app;
};

// Walks through the whole sequence: check gives an id, download uses it to fetch the file, and
// install uses it again to replace the AppImage and restart.
TEST_F(AppUpdaterTest, NewerReleaseReplacesTheAppImageAndRestartsIntoIt) {
  use(settings());
  const std::string name = "Tevra-2.0.0-x86_64.AppImage";
  server->offer("2.0.0", name, kNewApp, key);

  auto meta = call("check");
  ASSERT_TRUE(meta) << meta.error();
  ASSERT_TRUE(meta->is_object()) << meta->dump();
  EXPECT_EQ((*meta)["currentVersion"], "1.10.0");
  EXPECT_EQ((*meta)["version"], "2.0.0");
  EXPECT_EQ((*meta)["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ((*meta)["body"], "What changed");
  EXPECT_EQ((*meta)["rawJson"]["url"], server->url(name));
  // The id ties the later commands to the release found by this check.
  const Json rid = (*meta)["rid"];

  // Installing before downloading is refused and changes nothing.
  auto early = call("install", {{"rid", rid}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the update 2.0.0 is not downloaded yet");

  // A download an interrupted run left behind goes; the user's own files stay.
  test::write_file(dir / ".Tevra.AppImage.update-Ab12Cd", "partial");
  // The partial file's name is built from the AppImage's own name, and this one's is not. It has
  // to be the single leftover at the end, which shows that the folder is not simply emptied.
  test::write_file(dir / "notes.txt", "mine");

  // The number after the colon is the channel id, which the recorded messages must carry.
  auto downloaded = call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(test::read_file(appimage), kOldApp) << "nothing is in place before install";
  EXPECT_EQ(app.restarts.load(), 0);

  auto events = app.sink->messages();
  // One Started, at least one Progress and one Finished. It also keeps front() and back() valid.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().first, 7u);
  EXPECT_EQ(events.front().second, Json::parse(R"({"event":"Started","data":{"contentLength":21}})"));
  EXPECT_EQ(events.back().second, Json::parse(R"({"event":"Finished"})"));
  std::size_t received = 0;
  // Leaves out the first and last message. How many chunks the transfer is cut into is not fixed,
  // so only their sum is compared with the file's size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].second["event"], "Progress");
    received += events[i].second["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, std::string(kNewApp).size());

  auto installed = call("install", {{"rid", rid}});
  ASSERT_TRUE(installed) << installed.error();
  // A successful install has no data to return, so the answer is JSON null.
  EXPECT_EQ(*installed, Json(nullptr));
  EXPECT_EQ(test::read_file(appimage), kNewApp);
  EXPECT_EQ(run_appimage(), "2.0.0\n");
  // The new file must be as executable as the old one, or the restart could not run it.
  EXPECT_EQ(fs::status(appimage).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(leftovers(), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(app.restarts.load(), 1);

  // The feed and the download both carried the install id.
  auto feeds = server->requests_for("/desktop/");
  auto files = server->requests_for("/files/");
  // One feed request for three commands: download and install work from the release that check
  // found, without asking again. One file request likewise means that install uses what download
  // fetched.
  ASSERT_EQ(feeds.size(), 1u);
  ASSERT_EQ(files.size(), 1u);
  // The recorded header names are looked up in lower case, though the settings spell them with
  // capitals.
  EXPECT_EQ(feeds[0].headers["tevra-install-id"], kInstallId);
  EXPECT_EQ(files[0].headers["tevra-install-id"], kInstallId);

  // The update is used up.
  auto again = call("install", {{"rid", rid}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no update with id " + rid.dump() + "; check for updates first");
}

// Only a higher version counts as an update. Offered to 1.10.0 are the same version, an older one
// and 1.10.0-rc.1, which as a pre-release ranks below 1.10.0. The answer is null and not an error.
TEST_F(AppUpdaterTest, NothingNewerIsNoUpdate) {
  use(settings());
  EXPECT_EQ(call("check").value(), Json(nullptr)) << "204 No Content";
  for (const char* version : {"1.10.0", "1.9.9", "1.10.0-rc.1"}) {
    server->offer(version, "Tevra.AppImage", kNewApp, key);
    EXPECT_EQ(call("check").value(), Json(nullptr)) << version;
  }
  EXPECT_EQ(test::read_file(appimage), kOldApp);
  // Checking alone never asks for the file, even though the server had one to offer.
  EXPECT_TRUE(server->requests_for("/files/").empty());
}

TEST_F(AppUpdaterTest, FeedFailuresAreClearErrors) {
  auto s = settings();
  // Goes in front of the working endpoint. The server does not know this path and answers 404, so
  // the updater has to move on to the next one.
  s.endpoints.insert(s.endpoints.begin(), server->https->origin() + "/missing/{{target}}");
  use(s);
  {
    std::lock_guard lock(server->mutex);
    // Valid JSON with a version but no signature, so the second endpoint fails too, and the
    // reported error is the one from this endpoint.
    server->feed = {200, R"({"version":"2.0.0","url":"https://127.0.0.1/x.AppImage"})"};
  }
  auto r = call("check");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not read a release from the update endpoints: invalid release: missing field `signature`");
  // The first endpoint answered 404, so the second one was asked.
  EXPECT_EQ(server->requests_for("/missing/linux").size(), 1u);

  auto none = settings();
  none.endpoints.clear();
  // A second application, since the fixture's own already holds an updater with endpoints. call()
  // is tied to that one, so the promise is set up by hand here.
  UpdaterApp other;
  other.states().manage(std::make_shared<AppUpdater>(none));
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto answer = done->get_future();
  handle_updater_command(other, "check", Json::object(), [done](Result<Json> r) { done->set_value(std::move(r)); });
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get().error(), "no update endpoint is configured");
}

// A feed near its size limit that repeats one unknown name 150,000 times: the release is read (a
// lookup once scanned every earlier copy, minutes for this feed), and a repeated known field is a
// clear error.
TEST_F(AppUpdaterTest, AFeedThatRepeatsANameIsReadPromptly) {
  use(settings());
  const std::string name = "Tevra-2.0.0-x86_64.AppImage";
  server->offer("2.0.0", name, kNewApp, key);
  std::string offered;
  {
    std::lock_guard lock(server->mutex);
    // Copies the signed offer, to be wrapped in the two larger feeds below.
    offered = server->feed.body;
  }
  std::string repeats;
  // Six characters a time, 900,000 in all. That stays under the 1,048,576 bytes asserted below
  // even with the release added.
  for (int i = 0; i < 150000; ++i) repeats += R"("x":0,)";
  // Cuts the opening brace from the offer and puts it before the repeats, so the result is still
  // one JSON object with the real fields at its end.
  const std::string padded = "{" + repeats + offered.substr(1);
  ASSERT_LT(padded.size(), 1024u * 1024u);
  // An empty second string means that the check must succeed. The other feed carries "version"
  // twice, once before the offer and once in it, and must be refused however many unknown names
  // come first.
  for (const auto& [feed, expected] : {std::pair<std::string, std::string>{padded, ""},
                                       {"{" + repeats + R"("version":"2.0.0",)" + offered.substr(1),
                                        "could not read a release from the update endpoints: invalid release: "
                                        "duplicate field `version`"}}) {
    {
      std::lock_guard lock(server->mutex);
      server->feed = {200, feed};
    }
    const auto begin = std::chrono::steady_clock::now();
    auto meta = call("check");
    // Wide enough for a slow machine, yet far below the time a scan that grows with the square of
    // the entries would take.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    if (expected.empty()) {
      ASSERT_TRUE(meta) << meta.error();
      EXPECT_EQ((*meta)["version"], "2.0.0");
      EXPECT_EQ((*meta)["rawJson"]["url"], server->url(name));
    } else {
      ASSERT_FALSE(meta);
      EXPECT_EQ(meta.error(), expected);
    }
  }
}

// In each case the check still finds a release, and the refusal comes from download_and_install.
// Afterwards the old AppImage must be in place, nothing staged may be left beside it, and no
// restart may have been asked for.
TEST_F(AppUpdaterTest, RefusedUpdatesLeaveTheAppImageUntouched) {
  const auto stranger = test::SigningKey::generate();
  const struct Case {
    const char* name;
    // Runs after the settings are made, so a case can change the server, the settings or both.
    std::function<void(ReleaseServer&, UpdaterSettings&)> arrange;
    const char* error;
    // False for refusals that must come before any transfer, such as a wrong file type.
    bool downloads;  // whether the file was asked for at all
  } cases[] = {
      {"bad signature",
       [&](ReleaseServer& s, UpdaterSettings&) { s.offer("2.0.0", "T.AppImage", kNewApp, stranger); },
       "signature verification failed: the signature does not match the download", true},
      {"truncated download",
       [&](ReleaseServer& s, UpdaterSettings&) {
         s.offer("2.0.0", "T.AppImage", kNewApp, key);
         // Taken only after offer() has returned, since offer() locks the same mutex.
         std::lock_guard lock(s.mutex);
         // Sends 10 bytes while the header still announces 21, which gives the 11 bytes remaining
         // in the expected error.
         s.files["T.AppImage"].body = std::string(kNewApp).substr(0, 10);
         s.files["T.AppImage"].content_length = std::string(kNewApp).size();
       },
       "download failed: transfer closed with 11 bytes remaining to read", true},
      {"tampered download",
       [&](ReleaseServer& s, UpdaterSettings&) {
         s.offer("2.0.0", "T.AppImage", kNewApp, key);
         std::lock_guard lock(s.mutex);
         // Also 21 bytes, so the length gives nothing away and only the signature can tell the
         // difference.
         s.files["T.AppImage"].body = "#!/bin/sh\necho pwned\n";
       },
       "signature verification failed: the signature does not match the download", true},
      {"msi installer", [&](ReleaseServer& s, UpdaterSettings&) { s.offer("2.0.0", "T_x64_en-US.msi", kNewApp, key); },
       "the update is a .msi file; this build installs only AppImage updates", false},
      {"deb package", [&](ReleaseServer& s, UpdaterSettings&) { s.offer("2.0.0", "t_amd64.deb", kNewApp, key); },
       "the update is a .deb file; this build installs only AppImage updates", false},
      {"not started from an AppImage",
       [&](ReleaseServer& s, UpdaterSettings& u) {
         s.offer("2.0.0", "T.AppImage", kNewApp, key);
         // Without the path of a running AppImage there is nothing to replace, and the refusal
         // comes before the file is asked for.
         u.appimage.reset();
       },
       "updates can only be installed when Tevra runs from an AppImage", false},
      {"over the size bound",
       [&](ReleaseServer& s, UpdaterSettings& u) {
         s.offer("2.0.0", "T.AppImage", kNewApp, key);
         // Below the 21 bytes of the file. The file is still requested, and the limit ends the
         // download.
         u.max_download_bytes = 8;
       },
       "download failed: larger than the limit of 8 bytes", true},
      {"download missing",
       [&](ReleaseServer& s, UpdaterSettings&) {
         s.offer("2.0.0", "T.AppImage", kNewApp, key);
         std::lock_guard lock(s.mutex);
         // The feed goes on offering the release, but its address now answers 404.
         s.files.clear();
       },
       "download failed: the server answered 404 Not Found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with an empty request list, so the count at the end
    // belongs to this case alone. After the swap the previous one lives until the end of the
    // round.
    auto fresh = ReleaseServer::start();
    ASSERT_TRUE(fresh);
    std::swap(server, fresh);
    // Has to follow the swap, or the endpoint would point at the previous server.
    auto s = settings();
    c.arrange(*server, s);
    UpdaterApp case_app;
    case_app.states().manage(std::make_shared<AppUpdater>(s));
    // Does what call() does, but for this case's application, whose restart count starts at zero.
    auto run = [&](const std::string& command, Json args) {
      auto done = std::make_shared<std::promise<Result<Json>>>();
      auto answer = done->get_future();
      handle_updater_command(case_app, command, std::move(args),
                             [done](Result<Json> r) { done->set_value(std::move(r)); });
      // Spelled out as Result<Json> because a lambda without a declared return type needs the same
      // type in both returns.
      if (answer.wait_for(60s) != std::future_status::ready) return Result<Json>(fail("no answer in 60 s"));
      return answer.get();
    };
    auto meta = run("check", Json::object());
    ASSERT_TRUE(meta && meta->is_object()) << (meta ? meta->dump() : meta.error());
    auto r = run("download_and_install", {{"rid", (*meta)["rid"]}, {"onEvent", "__CHANNEL__:1"}});
    ASSERT_FALSE(r);
    // Compares the beginning only, so more detail may follow the expected text.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(test::read_file(appimage), kOldApp);
    // The folder is shared by all cases, so a file left by one would also show up in those after
    // it.
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(case_app.restarts.load(), 0);
    EXPECT_EQ(server->requests_for("/files/").size(), c.downloads ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tevra::updater
