/*
 * Provides the application's dialogs, events and channels without a display. Events and channel
 * messages are built as JSON objects and go out through one shared LineWriter, whose lock keeps
 * lines whole. Dialog calls take the next scripted answer at once, then post the callback to the
 * runtime's main thread. Exit runs the hook, flushes the streams and ends the process without
 * unwinding.
 */
#include "platform/headless/headless_app.h"

#include <cstdlib>
#include <fstream>

#include "shared/config.h"
#include "shared/runtime.h"
#include "util/log.h"

namespace tevra {

void LineWriter::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  // The flush sends each line out at once; output to a pipe or file is otherwise block-buffered
  // and its reader would wait.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

namespace {

class LineChannelSink final : public ipc::ChannelSink {
 public:
  explicit LineChannelSink(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}
  Status send(std::uint64_t channel_id, const Json& message) override {
    Json line = Json::object();
    line["channel"] = channel_id;
    line["payload"] = message;
    out_->write_line(json_text(line));
    return {};
  }

 private:
  std::shared_ptr<LineWriter> out_;
};

// The match is exact: "Cancel" with a capital counts as a path.
bool is_cancel(const std::string& answer) { return answer.empty() || answer == "cancel"; }

}  // namespace

std::unique_ptr<DialogScript> DialogScript::from_env() {
  auto path = env_var("TEVRA_IPC_DIALOG_SCRIPT");
  if (!path) return std::make_unique<DialogScript>();
  std::ifstream in(*path);
  std::vector<std::string> answers;
  // A file that didn't open fails the first getline, which leaves no answers. Blank lines are
  // kept, and one cancels a picker.
  for (std::string line; std::getline(in, line);) answers.push_back(line);
  return std::make_unique<DialogScript>(std::move(answers));
}

std::string DialogScript::next() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return "cancel";
  std::string answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

// out_ is declared before sink_, so it is already set when the sink copies it.
HeadlessApp::HeadlessApp(Runtime& runtime, std::filesystem::path data_root, std::shared_ptr<LineWriter> out,
                         std::unique_ptr<DialogScript> dialogs)
    : runtime_(runtime),
      data_root_(std::move(data_root)),
      out_(std::move(out)),
      sink_(std::make_shared<LineChannelSink>(out_)),
      dialogs_(std::move(dialogs)) {}

void HeadlessApp::emit(std::string_view event, const Json& payload) {
  Json line = Json::object();
  line["event"] = std::string(event);
  line["payload"] = payload;
  out_->write_line(json_text(line));
}

// Like a real dialog, the answer comes later, from the main thread, never inside the call.
void HeadlessApp::message_dialog(MessageDialog, std::function<void(bool)> done) {
  // Taken here, not in the posted task, so answers follow the order of the calls.
  std::string answer = dialogs_->next();
  runtime_.post_main([done = std::move(done), answer] { done(answer == "ok" || answer == "yes"); });
}

void HeadlessApp::pick_files(std::string, bool multiple,
                             std::function<void(std::vector<std::filesystem::path>)> done) {
  const std::string answer = dialogs_->next();
  std::vector<std::filesystem::path> paths;
  if (!is_cancel(answer)) {
    std::size_t start = 0;
    // The <= lets a trailing tab end normally: "/a" plus a tab gives "/a", then an empty part at
    // start 3, which is dropped.
    while (start <= answer.size()) {
      const std::size_t tab = answer.find('\t', start);
      const std::string part = answer.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      if (!part.empty()) paths.emplace_back(part);
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (!multiple && paths.size() > 1) paths.resize(1);
  }
  runtime_.post_main([done = std::move(done), paths = std::move(paths)]() mutable { done(std::move(paths)); });
}

void HeadlessApp::pick_folder(std::string, std::function<void(std::optional<std::filesystem::path>)> done) {
  const std::string answer = dialogs_->next();
  std::optional<std::filesystem::path> folder;
  if (!is_cancel(answer)) folder = std::filesystem::path(answer);
  runtime_.post_main([done = std::move(done), folder = std::move(folder)]() mutable { done(std::move(folder)); });
}

Status HeadlessApp::open_url(std::string_view url) {
  {
    // The lock ends before emit, so no thread holds it while waiting on output.
    std::lock_guard lock(urls_mutex_);
    urls_.emplace_back(url);
  }
  emit("headless://open-url", Json(std::string(url)));
  return {};
}

std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(urls_mutex_);
  return urls_;
}

void HeadlessApp::exit(int code) {
  // The first caller wins; a later call, or one made by the hook itself, returns here.
  if (exiting_.exchange(true)) return;
  if (exit_hook_) exit_hook_();
  // _Exit skips destructors and atexit handlers and need not flush open streams, so they are
  // flushed first.
  std::fflush(nullptr);
  std::_Exit(code);
}

void HeadlessApp::restart() {
  log_line("ipc", "restart is not available headless; exiting");
  exit(0);
}

}  // namespace tevra
