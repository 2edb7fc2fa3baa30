/*
 * Follows a mail event from the bus to the page: first the exact JSON text of sample events, then
 * delivery through mail_subscribe to the channel the page named, and last what a page hears once
 * its subscription has fallen behind. The two delivery tests start a headless app, take the
 * MailEventBus from its states, send events on it and parse the lines the app writes. Subscribing
 * has to come before sending, because the bus keeps nothing for a receiver that joins later.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "app/setup.h"
#include "app/setup_states.h"
#include "ipc/mail_event.h"
#include "ipc/headless_test_app.h"
#include "platform/headless/headless_app.h"

namespace tevra {
namespace {

TEST(MailEvents, each_kind_has_its_fixed_json_form) {
  // The texts are compared whole, so they fix the key order too. An event's own fields keep the
  // order shown, while a failed op is sorted at every level: opId, kind, attempts, nested goes in
  // and attempts, kind, nested, opId comes out. A progress of NaN has no JSON form and is written
  // as null, like an absent one.
  const std::pair<MailEvent, std::string> cases[] = {
      {ThreadsChangedEvent{}, R"({"kind":"threads_changed","viewKeys":[],"threadIds":[]})"},
      {ThreadsChangedEvent{{"unified:inbox", "snoozed"}, {"t1"}},
       R"({"kind":"threads_changed","viewKeys":["unified:inbox","snoozed"],"threadIds":["t1"]})"},
      {CountsEvent{Json::parse(R"({"byViewKey":{},"badge":0,"outbox":0,"pendingOps":0})")},
       R"({"kind":"counts","counts":{"byViewKey":{},"badge":0,"outbox":0,"pendingOps":0}})"},
      {SyncStatusEvent{"gmail:a@b.c", "backfilling", 0.5},
       R"({"kind":"sync_status","accountId":"gmail:a@b.c","state":"backfilling","progress":0.5})"},
      {SyncStatusEvent{"a", "idle", std::nullopt}, R"({"kind":"sync_status","accountId":"a","state":"idle","progress":null})"},
      {SyncStatusEvent{"a", "idle", std::numeric_limits<double>::quiet_NaN()},
       R"({"kind":"sync_status","accountId":"a","state":"idle","progress":null})"},
      {OpFailedEvent{Json::parse(R"({"opId":"o","kind":"done","attempts":3,"nested":{"b":1,"a":2}})")},
       R"({"kind":"op_failed","op":{"attempts":3,"kind":"done","nested":{"a":2,"b":1},"opId":"o"}})"},
      {NewMailEvent{"a", {"t1", "t2"}}, R"({"kind":"new_mail","accountId":"a","threadIds":["t1","t2"]})"},
      {DraftChangedEvent{"d", 42}, R"({"kind":"draft_changed","draftId":"d","serverUid":42})"},
      {DraftChangedEvent{"d", std::nullopt}, R"({"kind":"draft_changed","draftId":"d","serverUid":null})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(json_text(mail_event_json(event)), text);
}

// Two subscriptions on two channels: each gets every event sent afterwards, in order.
TEST(MailEvents, subscribe_forwards_bus_events_to_the_page_channel) {
  test::HeadlessTestApp t;
  ASSERT_TRUE(test::start_headless(t.app()));
  auto bus = t.app().states().get<MailEventBus>();
  ASSERT_TRUE(bus);
  // The 50 events sent below fit well inside this ring, so neither subscription can lag and the
  // exact counts hold.
  EXPECT_EQ(bus->capacity(), 1024u);
  bus->send(NewMailEvent{"before", {}});  // no subscriber yet: dropped

  // The two channel numbers must differ, because the lines are told apart by them further down.
  ASSERT_TRUE(t.call("mail_subscribe", Json::parse(R"({"onEvent":"__CHANNEL__:7"})")).has_value());
  ASSERT_TRUE(t.call("mail_subscribe", Json::parse(R"({"onEvent":"__CHANNEL__:8"})")).has_value());
  EXPECT_EQ(bus->receiver_count(), 2u);
  for (int i = 0; i < 50; ++i) bus->send(DraftChangedEvent{std::to_string(i), std::nullopt});

  // Two subscriptions times 50 events make 100 lines. Lines of different channels may interleave,
  // so they are grouped first and the order is checked within one channel only.
  auto lines = t.wait_lines(100);
  ASSERT_EQ(lines.size(), 100u);
  std::map<std::uint64_t, std::vector<std::string>> by_channel;
  for (const auto& line : lines) {
    auto j = Json::parse(line);
    by_channel[j["channel"].get<std::uint64_t>()].push_back(j["payload"]["draftId"].get<std::string>());
  }
  ASSERT_EQ(by_channel.size(), 2u);
  for (const auto& [channel, ids] : by_channel) {
    ASSERT_EQ(ids.size(), 50u) << channel;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ids[i], std::to_string(i)) << channel;
  }
}

// A page that reads its channel too slowly loses events from the bus's ring; it must then hear the
// threads_changed that names nothing (re-read everything), not silently miss the lost updates.
TEST(MailEvents, a_page_that_fell_behind_hears_the_empty_threads_changed) {
  // The app writes its lines into fds[1] through `out`, and the test decides when fds[0] is read,
  // which is how it plays a slow page.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  test::TempDir dir;
  {
    Runtime runtime(2, 1);
    auto owned = std::make_unique<HeadlessApp>(runtime, dir.path() / "data", std::make_shared<LineWriter>(out));
    HeadlessApp& app = *owned;
    ASSERT_TRUE(test::start_headless(app));
    auto bus = app.states().get<MailEventBus>();
    ASSERT_TRUE(bus);
    bool subscribed = false;
    ipc::invoke_handler(app, "mail_subscribe", Json::parse(R"({"onEvent":"__CHANNEL__:3"})"),
                        ipc::Caller{"tevra://localhost", "main"}, [&](Result<Json> r) { subscribed = r.has_value(); });
    ASSERT_TRUE(subscribed);
    // Nobody reads the pipe yet: the forwarder blocks once it is full, and the ring overflows behind it.
    for (int i = 0; i < 4 * 1024; ++i) bus->send(NewMailEvent{"acc", {"t" + std::to_string(i)}});

    // Reading starts only now, when 4096 events have gone to a bus whose ring holds 1024.
    std::string text;
    bool lag_reported = false, last_seen = false, stalled = false;
    std::array<char, 64 * 1024> chunk{};
    // Both signs are needed: the lag report shows that the loss was told, and the last event,
    // t4095, shows that forwarding went on afterwards.
    while (!(lag_reported && last_seen)) {
      // Bounded far above the usual milliseconds: a test that never hears the report fails, not hangs.
      pollfd ready{fds[0], POLLIN, 0};
      if (::poll(&ready, 1, 60'000) != 1) {
        stalled = true;
        break;
      }
      const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
      if (n <= 0) break;
      text.append(chunk.data(), static_cast<std::size_t>(n));
      // A read can end in the middle of a line, so only text up to a newline is parsed and the
      // rest waits for the next chunk.
      for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1)) {
        const Json j = Json::parse(text.substr(0, nl));
        const Json& e = j["payload"];
        if (e["kind"] == "threads_changed") {
          EXPECT_TRUE(e["viewKeys"].empty() && e["threadIds"].empty()) << e.dump();
          lag_reported = true;
        }
        if (e["kind"] == "new_mail" && e["threadIds"][0] == "t" + std::to_string(4 * 1024 - 1)) last_seen = true;
      }
    }
    EXPECT_FALSE(stalled) << "no event within a minute";
    EXPECT_TRUE(lag_reported);
    EXPECT_TRUE(last_seen);
    // Whatever is still written is drained, so no forwarder stays blocked while the runtime stops.
    std::thread drain([fd = fds[0]] {
      std::array<char, 4096> sink{};
      while (::read(fd, sink.data(), sink.size()) > 0) {
      }
    });
    // The order matters. The runtime stops and the app goes while the drain still empties the
    // pipe; then fclose shuts the write end, which makes the drain's read return 0, and only after
    // that can join return.
    runtime.stop();
    owned.reset();
    std::fclose(out);
    drain.join();
  }
  ::close(fds[0]);
}

}  // namespace
}  // namespace tevra
