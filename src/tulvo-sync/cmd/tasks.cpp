#include "common/log/log.h"
#include "rt/uuid.h"
#include "tulvo-sync/cmd/cmd.h"
#include "tulvo-sync/endpoint/task_roots.h"

namespace tulvo::agent::cmd {

using platform::cli::Command;

namespace {

const std::vector<std::string> kDirections{"Bi", "Left", "Right"};

// Logs the error's text and ends the process with 1 (0 for an empty error).
[[noreturn]] void exit(const rt::Error& err) {
  if (err && !err.Message().empty()) {
    log::Logger(rt::Background()).Error(err.Message());
    ExitProcess(1);
  }
  ExitProcess(0);
}

void RunOrExit(rt::Error (*fn)(config::Global&, platform::PromptIO)) {
  if (auto err = fn(config::Default(), platform::PromptIO{})) exit(err);
}

}  // namespace

rt::Error RunAdd(config::Global& cfg, platform::PromptIO io) {
  config::Task t;
  t.Uuid = rt::NewUUID();
  auto left = platform::PromptLine("Left endpoint URI", "", io);
  if (!left) return left.error();
  t.LeftURI = *left;
  auto right = platform::PromptLine("Right endpoint URI", "", io);
  if (!right) return right.error();
  t.RightURI = *right;
  auto dir = platform::PromptSelect("Sync Direction", kDirections, 0, io);
  if (!dir) return dir.error();
  t.Direction = kDirections[*dir];
  if (rt::Error err = endpoint::CheckTaskRoots(t.LeftURI, t.RightURI, cfg.DataDir()); !err.ok()) return rt::Error::Wrap(err, "cannot add task");
  auto tasks = cfg.Tasks();
  tasks.push_back(t);
  cfg.ReplaceTasks(std::move(tasks));
  return cfg.Save();
}

rt::Error RunEdit(config::Global& cfg, platform::PromptIO io) {
  auto pick = platform::PromptSelect("Select Sync to Edit", cfg.Items(), 0, io);
  if (!pick) return pick.error();
  auto tasks = cfg.Tasks();
  config::Task& t = tasks.at(*pick);
  auto left = platform::PromptLine("Left endpoint URI", t.LeftURI, io);
  if (!left) return left.error();
  t.LeftURI = *left;
  auto right = platform::PromptLine("Right endpoint URI", t.RightURI, io);
  if (!right) return right.error();
  t.RightURI = *right;
  // Starts on "Bi" whatever the current direction.
  auto dir = platform::PromptSelect("Sync Direction", kDirections, 0, io);
  if (!dir) return dir.error();
  t.Direction = kDirections[*dir];
  if (rt::Error err = endpoint::CheckTaskRoots(t.LeftURI, t.RightURI, cfg.DataDir()); !err.ok()) return rt::Error::Wrap(err, "cannot edit task");
  cfg.ReplaceTasks(std::move(tasks));
  return cfg.Save();
}

rt::Error RunDelete(config::Global& cfg, platform::PromptIO io) {
  auto pick = platform::PromptSelect("Select Sync to Edit", cfg.Items(), 0, io);
  if (!pick) return pick.error();
  auto tasks = cfg.Tasks();
  // The last task takes the place of the deleted one.
  std::swap(tasks.at(*pick), tasks.back());
  tasks.pop_back();
  cfg.ReplaceTasks(std::move(tasks));
  return cfg.Save();
}

std::unique_ptr<Command> NewAddCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "add";
  c->Short = "Add a new task via command line";
  c->Long =
      "Define a new sync task using two URI and a direction.\n"
      "\n"
      "Endpoint URI support the following schemes: \n"
      " - router: Direct connexion to Tulvo server running on the same machine\n"
      " - fs:     Path to a local folder\n"
      " - s3:     S3 compliant\n"
      " - memdb:  In-memory DB for testing purposes\n"
      "\n"
      "Direction can be:\n"
      " - Bi:     Bidirectionnal sync between two endpoints\n"
      " - Left:   Changes are only propagated from right to left\n"
      " - Right:  Changes are only propagated from left to right\n"
      "\n"
      "Example\n"
      " - LeftUri : \"router:///personal/admin/folder\"\n"
      " - RightUri: \"fs:///Users/name/Dovra/folder\"\n"
      " - Direction: \"Bi\"\n"
      "\n"
      "\n";
  c->Run = [](Command&, const std::vector<std::string>&) { RunOrExit(RunAdd); };
  return c;
}

std::unique_ptr<Command> NewEditCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "edit";
  c->Short = "Exit existing sync via command line";
  c->Run = [](Command&, const std::vector<std::string>&) { RunOrExit(RunEdit); };
  return c;
}

std::unique_ptr<Command> NewDeleteCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "delete";
  c->Short = "Delete existing sync via command line";
  c->Run = [](Command&, const std::vector<std::string>&) { RunOrExit(RunDelete); };
  return c;
}

}  // namespace tulvo::agent::cmd
