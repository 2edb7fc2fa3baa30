#include <gtest/gtest.h>

#include "app/headless_setup.h"
#include "ipc/mail_event.h"
#include "ipc/test_app.h"

namespace tevra {
namespace {

TEST(MailEvents, each_kind_has_its_fixed_json_form) {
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
  test::TestApp t;
  ASSERT_TRUE(setup_core_states(t.app().states(), t.dir() / "data").has_value());
  auto bus = t.app().states().get<MailEventBus>();
  ASSERT_TRUE(bus);
  EXPECT_EQ(bus->capacity(), 1024u);
  bus->send(NewMailEvent{"before", {}});  // no subscriber yet: dropped

  ASSERT_TRUE(t.call("mail_subscribe", Json::parse(R"({"onEvent":"__CHANNEL__:7"})")).has_value());
  ASSERT_TRUE(t.call("mail_subscribe", Json::parse(R"({"onEvent":"__CHANNEL__:8"})")).has_value());
  EXPECT_EQ(bus->receiver_count(), 2u);
  for (int i = 0; i < 50; ++i) bus->send(DraftChangedEvent{std::to_string(i), std::nullopt});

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

}  // namespace
}  // namespace tevra
