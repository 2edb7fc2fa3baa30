#include "platform/headless/headless_app.h"

#include <gtest/gtest.h>

#include <thread>

#include "ipc/test_app.h"

namespace tevra {
namespace {

TEST(HeadlessApp, has_no_window_and_records_urls_as_events) {
  test::TestApp t;
  EXPECT_EQ(t.app().window("main"), nullptr);
  ASSERT_TRUE(t.app().open_url("https://example.com/a?b=c").has_value());
  EXPECT_EQ(t.app().opened_urls(), std::vector<std::string>{"https://example.com/a?b=c"});
  t.app().emit("di-runner://line", Json::parse(R"({"runId":"r","line":"x"})"));
  ASSERT_TRUE(t.app().channel_sink()->send(4, Json::parse(R"({"kind":"counts"})")).has_value());
  EXPECT_EQ(t.lines(), (std::vector<std::string>{
                           R"({"event":"headless://open-url","payload":"https://example.com/a?b=c"})",
                           R"({"event":"di-runner://line","payload":{"runId":"r","line":"x"}})",
                           R"({"channel":4,"payload":{"kind":"counts"}})"}));
}

TEST(HeadlessApp, dialogs_take_their_answers_from_the_script_then_cancel) {
  test::TestApp t;
  Runtime& rt = t.runtime();
  test::TempDir dir;
  auto out = std::make_shared<LineWriter>(stdout);
  HeadlessApp app(rt, dir.path(), out,
                  std::make_unique<DialogScript>(std::vector<std::string>{"ok", "no", "/tmp/a\t/tmp/b", "/tmp/a\t/tmp/b",
                                                                          "/srv/project", "cancel"}));
  std::vector<bool> confirms;
  app.message_dialog({}, [&](bool yes) { confirms.push_back(yes); });
  app.message_dialog({}, [&](bool yes) { confirms.push_back(yes); });
  EXPECT_EQ(confirms, (std::vector<bool>{true, false}));

  std::vector<std::filesystem::path> files;
  app.pick_files("t", true, [&](auto picked) { files = picked; });
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{"/tmp/a", "/tmp/b"}));
  app.pick_files("t", false, [&](auto picked) { files = picked; });
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{"/tmp/a"}));

  std::optional<std::filesystem::path> folder;
  app.pick_folder("t", [&](auto picked) { folder = picked; });
  EXPECT_EQ(folder, std::filesystem::path("/srv/project"));
  app.pick_folder("t", [&](auto picked) { folder = picked; });
  EXPECT_EQ(folder, std::nullopt);
  // The script is used up: everything is cancelled.
  app.pick_folder("t", [&](auto picked) { folder = picked; });
  EXPECT_EQ(folder, std::nullopt);
  app.message_dialog({}, [&](bool yes) { confirms.push_back(yes); });
  EXPECT_EQ(confirms.back(), false);
}

// Lines written from many threads at once never mix.
TEST(HeadlessApp, concurrent_lines_stay_whole) {
  test::TestApp t;
  std::vector<std::thread> writers;
  const std::string big(20000, 'x');
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        Json payload = Json::object();
        payload["w"] = w;
        payload["text"] = big;
        if (i % 2) {
          t.app().emit("e", payload);
        } else {
          (void)t.app().channel_sink()->send(static_cast<std::uint64_t>(w), payload);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  auto lines = t.lines();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) {
    auto j = parse_json(line);
    ASSERT_TRUE(j.has_value()) << line.substr(0, 80);
    EXPECT_EQ((*j)["payload"]["text"].get<std::string>().size(), big.size());
  }
}

}  // namespace
}  // namespace tevra
