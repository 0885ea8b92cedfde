#include <thread>

#include "common/log/log.h"
#include "platform/datadir.h"
#include "rt/uuid.h"
#include "tulvo-sync/cmd/cmd.h"
#include "tulvo-sync/control/control_client.h"
#include "tulvo-sync/endpoint/endpoint_factory.h"
#include "tulvo-sync/endpoint/task_roots.h"

namespace tulvo::agent::cmd {

using platform::cli::Command;

namespace {

const std::vector<std::string> kDirections{"Bi", "Left", "Right"};

// Logs the error's text and ends the process with 1 (0 for an empty error).
[[noreturn]] void exit(const rt::Error& err) {
  if (!err.ok() && !err.Message().empty()) {
    log::Logger(rt::Background()).Error(err.Message());
    ExitProcess(1);
  }
  ExitProcess(0);
}

void RunOrExit(rt::Error (*fn)(config::Global&, platform::PromptIO, const AgentLink&)) {
  if (rt::Error err = fn(config::Default(), platform::PromptIO{}, AgentLink{}); !err.ok()) exit(err);
}

// Both sides must be endpoints that the factory can build, as the task's
// syncer will build them.
rt::Error CheckEndpoints(const config::Task& t) {
  auto left = endpoint::EndpointFromURI(t.LeftURI, t.RightURI);
  if (!left) return rt::Error::Wrap(left.error(), "left endpoint");
  auto right = endpoint::EndpointFromURI(t.RightURI, t.LeftURI);
  if (!right) return rt::Error::Wrap(right.error(), "right endpoint");
  return {};
}

// One change of the task list. An agent running on the data folder gets it
// through its control interface ("create", "edit" or "delete"), so that it
// holds the change and writes it: a file changed under it would be
// overwritten by its next save. With no agent running, `change` is made to
// the list and saved while the folder's lock keeps an agent from starting
// meanwhile (an agent takes the lock before it reads the file).
rt::Error ApplyChange(config::Global& cfg, const AgentLink& link, const std::string& word, const config::Task& t,
                      const std::function<void(std::vector<config::Task>&)>& change) {
  auto find = link.find ? link.find : [](const config::Global& g) { return control::FindAgentAddress(g); };
  // An agent takes the lock before its control server listens, and another
  // task command holds it for a moment: both get the time to get on.
  const auto end = rt::SteadyClock::now() + link.findFor;
  for (;;) {
    auto lock = platform::LockFolder(cfg.DataDir(), platform::FolderLock::Kind::Exclusive);
    if (lock) {
      auto tasks = cfg.Tasks();
      change(tasks);
      cfg.ReplaceTasks(std::move(tasks));
      return cfg.Save();
    }
    if (!lock.error().Is(platform::ErrFolderLocked())) return lock.error();
    if (auto address = find(cfg)) {
      if (rt::Error err = control::SendTaskChange(*address, word, t); !err.ok()) return err;
      log::Logger(rt::Background()).Info("The agent running on " + *address + " took the change and saved it");
      return {};
    }
    if (rt::SteadyClock::now() >= end) {
      return rt::Errorf("an agent is running on {} but its control interface does not answer: try again, or stop the agent first",
                        cfg.DataDir());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

rt::Error RunAdd(config::Global& cfg, platform::PromptIO io, const AgentLink& link) {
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
  if (rt::Error err = CheckEndpoints(t); !err.ok()) return rt::Error::Wrap(err, "cannot add task");
  return ApplyChange(cfg, link, "create", t, [&](std::vector<config::Task>& tasks) { tasks.push_back(t); });
}

rt::Error RunEdit(config::Global& cfg, platform::PromptIO io, const AgentLink& link) {
  auto pick = platform::PromptSelect("Select Sync to Edit", cfg.Items(), 0, io);
  if (!pick) return pick.error();
  const size_t at = *pick;
  config::Task t = cfg.Tasks().at(at);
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
  if (rt::Error err = CheckEndpoints(t); !err.ok()) return rt::Error::Wrap(err, "cannot edit task");
  return ApplyChange(cfg, link, "edit", t, [&](std::vector<config::Task>& tasks) { tasks.at(at) = t; });
}

rt::Error RunDelete(config::Global& cfg, platform::PromptIO io, const AgentLink& link) {
  auto pick = platform::PromptSelect("Select Sync to Edit", cfg.Items(), 0, io);
  if (!pick) return pick.error();
  const size_t at = *pick;
  return ApplyChange(cfg, link, "delete", cfg.Tasks().at(at), [&](std::vector<config::Task>& tasks) {
    // The last task takes the place of the deleted one.
    std::swap(tasks.at(at), tasks.back());
    tasks.pop_back();
  });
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
      " - db:     In-memory DB for testing purposes (db://)\n"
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
