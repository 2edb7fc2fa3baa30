/*
 * Runs the headless application as the tests and scripts see it: what it would show or open
 * becomes JSON lines in one output, and its dialogs are answered from a prepared list. The tests
 * act through t.app() and read the output back with t.lines(). Events and channel messages share
 * that output, so their order and their wholeness are checked together.
 */
#include "platform/headless/headless_app.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ipc/test_app.h"

namespace tevra {
namespace {

// The URL is kept twice, in opened_urls() and as an event line. The lines must come in the order
// of the calls, with `event` or `channel` telling the two kinds apart.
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

// Waits (at most 5 s) for a dialog's answer, which arrives after the call returned.
template <class T, class Show>
T answer_of(Show show) {
  // A std::promise can't be copied; holding it by shared_ptr lets the callback be copied and keeps
  // the promise alive until the answer arrives.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  show([promise](T value) { promise->set_value(std::move(value)); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  return future.get();
}

TEST(HeadlessApp, dialogs_take_their_answers_from_the_script_then_cancel) {
  // Each dialog uses up one entry, whatever its kind, so the calls below must keep this order. A
  // tab separates the paths of a file answer.
  test::TestApp t(2, {"ok", "no", "/tmp/a\t/tmp/b", "/tmp/a\t/tmp/b", "/srv/project", "cancel"});
  auto& app = t.app();
  using Files = std::vector<std::filesystem::path>;
  using Folder = std::optional<std::filesystem::path>;
  auto confirm = [&] { return answer_of<bool>([&](auto done) { app.message_dialog({}, done); }); };
  auto files = [&](bool multiple) {
    return answer_of<Files>([&](auto done) { app.pick_files("t", multiple, done); });
  };
  auto folder = [&] { return answer_of<Folder>([&](auto done) { app.pick_folder("t", done); }); };

  EXPECT_TRUE(confirm());
  EXPECT_FALSE(confirm());
  EXPECT_EQ(files(true), (Files{"/tmp/a", "/tmp/b"}));
  // The entry again holds two paths, but a single-file dialog keeps only the first.
  EXPECT_EQ(files(false), (Files{"/tmp/a"}));
  EXPECT_EQ(folder(), Folder("/srv/project"));
  EXPECT_EQ(folder(), std::nullopt);
  // The script is used up: everything is cancelled.
  EXPECT_EQ(folder(), std::nullopt);
  EXPECT_FALSE(confirm());
  EXPECT_EQ(files(true), Files{});
}

// Lines written from many threads at once never mix.
TEST(HeadlessApp, concurrent_lines_stay_whole) {
  test::TestApp t;
  std::vector<std::thread> writers;
  // Long lines make it likelier that writes without a common lock would cut into each other.
  const std::string big(20000, 'x');
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        Json payload = Json::object();
        payload["w"] = w;
        payload["text"] = big;
        // Half the lines go out as events and half through the channel sink, so both ways must
        // share one lock.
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
  // 8 threads with 50 lines each. Torn lines would then fail to parse or carry a text of the wrong
  // length.
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) {
    auto j = parse_json(line);
    ASSERT_TRUE(j.has_value()) << line.substr(0, 80);
    EXPECT_EQ((*j)["payload"]["text"].get<std::string>().size(), big.size());
  }
}

}  // namespace
}  // namespace tevra
