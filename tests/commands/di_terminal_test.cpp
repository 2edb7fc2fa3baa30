#include <gtest/gtest.h>

#include "app/headless_setup.h"
#include "ipc/test_app.h"

namespace tevra {
namespace {

// Take-over is refused here whatever the arguments, once they read; closing all is a no-op.
TEST(DiTerminal, take_over_is_refused_after_its_arguments_read) {
  test::TestApp t;
  ASSERT_TRUE(setup_core_states(t.app().states(), t.dir() / "data").has_value());
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"di_terminal_resize", R"({"runId":"r","cols":0,"rows":65535})", "Take over needs macOS or Linux."},
      {"di_terminal_resize", R"({"runId":"r","cols":1.5,"rows":1})",
       "invalid args `cols` for command `di_terminal_resize`: invalid type: floating point `1.5`, expected u16"},
      {"di_terminal_resize", R"({"runId":"r","cols":1})",
       "invalid args `rows` for command `di_terminal_resize`: command di_terminal_resize missing required key rows"},
      {"di_terminal_open", R"({"req":{"diId":"d","runId":"r"}})", "Take over needs macOS or Linux."},
      {"di_terminal_write", R"({"runId":"r","data":"ls\n"})", "Take over needs macOS or Linux."},
      {"di_terminal_close", R"({"runId":"r"})", "Take over needs macOS or Linux."},
  };
  for (const auto& [command, arg_text, error] : cases) {
    auto r = t.call(command, Json::parse(arg_text));
    ASSERT_FALSE(r.has_value()) << command << " " << arg_text;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_EQ(*t.call("di_terminal_close_all"), Json(nullptr));
}

}  // namespace
}  // namespace tevra
