/*
 * Runs the di_terminal commands against a headless test application and compares the exact text of
 * each refusal. A command's arguments are decoded before its handler runs, so a malformed call is
 * answered by the decoder with the command, the argument and the fault, while a readable one
 * reaches the handler and gets the platform refusal. The two close commands are called last and
 * succeed, although nothing was ever opened.
 */
#include <gtest/gtest.h>

#include "app/setup.h"
#include "app/setup_states.h"
#include "ipc/headless_test_app.h"

namespace tevra {
namespace {

// Take-over is refused here whatever the arguments, once they read; closing closes nothing.
TEST(DiTerminal, take_over_is_refused_after_its_arguments_read) {
  test::HeadlessTestApp t;
  ASSERT_TRUE(test::start_headless(t.app()));
  // The table sends this request as an object and also as an array of eight positional elements.
  // The object has seven keys: the sixth element, null in the array, is left out here, so that
  // field is optional.
  const std::string full_req =
      R"({"runId":"r","diId":"d","wakeId":"w","sessionId":"s","useProjectFolder":false,"cols":80,"rows":24})";
  const std::string open_error = "invalid args `req` for command `di_terminal_open`: ";
  // 0 and 65535 are the ends of the u16 range and both decode; 65536 and 1.5 do not.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"di_terminal_resize", R"({"runId":"r","cols":0,"rows":65535})", "Take over needs macOS or Linux."},
      {"di_terminal_resize", R"({"runId":"r","cols":1.5,"rows":1})",
       "invalid args `cols` for command `di_terminal_resize`: invalid type: floating point `1.5`, expected u16"},
      {"di_terminal_resize", R"({"runId":"r","cols":1})",
       "invalid args `rows` for command `di_terminal_resize`: command di_terminal_resize missing required key rows"},
      {"di_terminal_open", R"({"req":)" + full_req + "}", "Take over needs macOS or Linux."},
      {"di_terminal_open", R"({"req":["r","d","w","s",true,null,0,65535]})", "Take over needs macOS or Linux."},
      {"di_terminal_open", R"({"req":{"diId":"d","runId":"r"}})", open_error + "missing field `wakeId`"},
      {"di_terminal_open",
       R"({"req":{"runId":"r","diId":"d","wakeId":"w","sessionId":"s","useProjectFolder":false,"cols":65536,"rows":1}})",
       open_error + "invalid value: integer `65536`, expected u16"},
      {"di_terminal_open",
       R"({"req":{"runId":"r","diId":"d","wakeId":"w","sessionId":"s","useProjectFolder":"no","cols":1,"rows":1}})",
       open_error + "invalid type: string \"no\", expected a boolean"},
      {"di_terminal_open", R"({"req":["r","d"]})",
       open_error + "invalid length 2, expected struct TerminalRequest with 8 elements"},
      {"di_terminal_write", R"({"runId":"r","data":"ls\n"})", "Take over needs macOS or Linux."},
  };
  for (const auto& [command, arg_text, error] : cases) {
    auto r = t.call(command, Json::parse(arg_text));
    ASSERT_FALSE(r.has_value()) << command << " " << arg_text;
    EXPECT_EQ(r.error(), error);
  }
  // With nothing open, closing one run answers false and closing all answers null, but runId must
  // still be given.
  EXPECT_EQ(*t.call("di_terminal_close", Json::parse(R"({"runId":"r"})")), Json(false));
  EXPECT_EQ(t.call("di_terminal_close", Json::object()).error(),
            "invalid args `runId` for command `di_terminal_close`: command di_terminal_close missing required key runId");
  EXPECT_EQ(*t.call("di_terminal_close_all"), Json(nullptr));
}

}  // namespace
}  // namespace tevra
