/*
 * Two diagnostic commands and the functions that do their work. The capture path walks the
 * configured tasks, builds a sync object with two endpoints and a snapshot factory for each, and
 * has it capture into a chosen folder. The autotest path makes two folders under a temporary one,
 * puts a file in the left, runs a single pass to the right and checks the copy, while a concurrent
 * watcher judges the pass by what arrives on two channels. The work functions return errors and
 * print to a given stream; the command wrappers turn an error into a process exit.
 */
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "common/boltdb/boltdb.h"
#include "common/log/log.h"
#include "common/service/context/context.h"
#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/task/sync.h"
#include "platform/datadir.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "rt/uuid.h"
#include "tulvo-sync/cmd/cmd.h"
#include "tulvo-sync/endpoint/endpoint_factory.h"
#include "tulvo-sync/endpoint/snapshot_factory.h"

namespace tulvo::agent::cmd {

using platform::cli::Command;

namespace {

// Flag parsing writes to these two through their addresses after the functions that register them
// have returned, so they need static lifetime.
std::string captureTarget;
bool autoTestSkipClean = false;

// The match is exact and case-sensitive: "Bi" passes, while "bi" or an empty string gives the
// error.
rt::Result<model::DirectionType> ParseDirection(const std::string& d) {
  if (d == "Bi") return model::DirectionBi;
  if (d == "Left") return model::DirectionLeft;
  if (d == "Right") return model::DirectionRight;
  return rt::Unexpected(rt::Error::New("unsupported direction type, please use one of Bi, Left, Right"));
}

}  // namespace

// Tasks are handled in order and the first failure ends the run: later tasks are not reached, and
// nothing here removes what earlier ones captured.
rt::Error RunCapture(config::Global& cfg, const std::string& folder, std::ostream& out) {
  if (folder.empty()) return rt::Error::New("Please provide a target folder for storing JSON files");
  rt::Context ctx = servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "supervisor"), 32);
  for (const auto& t : cfg.Tasks()) {
    auto left = endpoint::EndpointFromURI(t.LeftURI, t.RightURI);
    if (!left) return left.error();
    auto right = endpoint::EndpointFromURI(t.RightURI, t.LeftURI);
    if (!right) return right.error();
    auto dir = ParseDirection(t.Direction);
    if (!dir) return dir.error();
    auto s = std::make_shared<task::Sync>();
    s->Source = *left;
    s->Target = *right;
    s->Direction = *dir;
    auto snapshots = endpoint::NewSnapshotFactory((std::filesystem::path(cfg.DataDir()) / t.Uuid).string(), *left, *right);
    s->SetSnapshotFactory(snapshots);
    // The error is held until the snapshots are closed, so that a failed capture releases them
    // too.
    rt::Error err = s->Capture(ctx, folder);
    // The snapshots are only read here; closing them cannot lose anything,
    // but a failure to do so is still worth a line.
    if (rt::Error closed = snapshots->Close(ctx); !closed.ok()) log::Logger(ctx).Error("Cannot close snapshots: " + closed.Message());
    if (err.Is(boltdb::ErrTimeout())) {
      // Only a running agent holds a task's snapshots for long.
      return rt::Errorf("cannot capture task {}: the agent is running and holds its snapshots; stop the agent first", t.Uuid);
    }
    if (!err.ok()) return err;
    out << "Captured snapshots inside " << folder << "\n";
  }
  return {};
}

AutoTestResult RunAutoTest(const AutoTestOptions& opts, std::ostream& out) {
  AutoTestResult res;
  std::string tmp = opts.tempDir;
  if (tmp.empty()) {
    std::error_code ec;
    tmp = std::filesystem::temp_directory_path(ec).string();
    if (ec) tmp = "/tmp";
  }
  // A fresh UUID keeps runs from sharing a folder. The path is recorded before the first return,
  // so the caller can find the folder after a failure as well.
  res.Folder = (std::filesystem::path(tmp) / rt::NewUUID()).string();
  const std::string leftDir = res.Folder + "/left";
  const std::string rightDir = res.Folder + "/right";
  // Made open to all like any test folder; a failure shows up when the
  // endpoints are made.
  (void)platform::MakeDirAll(leftDir, 0777);  // a failure shows when the endpoints are made
  (void)platform::MakeDirAll(rightDir, 0777);  // a failure shows when the endpoints are made

  auto left = filesystem::NewFSClient(leftDir, model::EndpointOptions{});
  if (!left) {
    res.Err = rt::Error::New("cannot init left dir " + leftDir);
    return res;
  }
  // Must be in place before Run: it is the content the pass has to carry over, and an empty patch
  // counts as a failure below.
  if (rt::Error err = platform::WriteFileAtomic(leftDir + "/basic-file.txt", "hello world", 0755); !err.ok()) {
    res.Err = rt::Error::New("cannot write a file for testing on left " + leftDir);
    return res;
  }
  auto right = filesystem::NewFSClient(rightDir, model::EndpointOptions{});
  if (!right) {
    res.Err = rt::Error::New("cannot init right dir " + rightDir);
    return res;
  }

  rt::Context ctx = rt::Background();
  auto s = std::make_shared<task::Sync>();
  s->Source = *left;
  s->Target = *right;
  s->Direction = model::DirectionRight;
  s->SkipTargetChecks = true;
  rt::Chan<model::Status> statuses(0);
  merger::DoneChan done(0);
  s->SetupEventsChan(statuses, done);
  s->Start(ctx, task::Watches::Off);

  // The watcher of the pass: statuses are printed until the patch arrives.
  rt::Error watched;
  // The watcher is started before Run because both channels are made with size 0, so a send needs
  // a receiver at hand.
  rt::WaitGroup wg;
  wg.Go([&] {
    for (;;) {
      std::optional<model::Status> st;
      std::optional<merger::PatchPtr> d;
      // The result is the position of the case that fired: 0 for a status, 1 for done, 2 for the
      // timeout. The timer is set anew on each turn, so opts.wait limits the silence between
      // events, not the whole pass: with a wait of 10 s, a status every 8 s keeps the loop going.
      int which = rt::Select().Recv(statuses, st).Recv(done, d).After(opts.wait).Wait();
      if (which == 0) {
        if (st) out << "Task Status Received:  " << st->String() << "\n" << std::flush;
        continue;
      }
      if (which == 2) {
        watched = rt::Errorf("breaking test after {}, this is not normal", rt::FormatDuration(opts.wait));
        return;
      }
      // A receive without a value and a null patch pointer are folded into one null, so a single
      // check covers both.
      const merger::PatchPtr patch = d ? *d : nullptr;
      if (!patch) {
        watched = rt::Error::New("doneChan did not send a patch");
        return;
      }
      out << "Patch Processing Finished\n" << patch->Stats().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n"
          << std::flush;
      if (patch->Size() == 0) {
        watched = rt::Error::New("processed patch has size 0, this is not normal");
        return;
      }
      auto content = platform::ReadFile(rightDir + "/basic-file.txt");
      if (!content) {
        watched = rt::Errorf("cannot read right file {}", content.error().Message());
      } else if (*content != "hello world") {
        watched = rt::Errorf("right file does not have proper content: {}", *content);
      }
      return;
    }
  });

  task::RunResult run = s->Run(ctx, task::RunMode::Apply, task::RunScope::FullResync);
  // The watcher sets watched without a lock, so it may be read only after this wait. If no patch
  // comes, the wait still ends, once opts.wait has passed without an event.
  wg.Wait();
  // Nothing reads the channels any more: a late send of the task must fail
  // instead of waiting for ever.
  statuses.Close();
  done.Close();
  s->Shutdown();
  if (!run.Err.ok()) log::Logger(ctx).Error("The test pass failed: " + run.Err.Message());
  res.Err = watched;
  return res;
}

std::unique_ptr<Command> NewCaptureCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "capture";
  c->Short = "Capture snapshots inside JSON file - do not perform any actual tasks";
  c->StringVarP(&captureTarget, "folder", "f", "", "Target folder to store JSON captures");
  c->Run = [](Command&, const std::vector<std::string>&) {
    if (captureTarget.empty()) StdFatal("Please provide a target folder for storing JSON files");
    if (rt::Error err = RunCapture(config::Default(), captureTarget, std::cout); !err.ok()) StdFatal(err.Message());
  };
  return c;
}

std::unique_ptr<Command> NewAutoTestCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "autotest";
  c->Short = "Basic unidirectional sync between two local folders (under your temporary directory)";
  c->BoolVarP(&autoTestSkipClean, "skip_clean", "s", false, "Do not clear resources created for testing");
  c->Run = [](Command&, const std::vector<std::string>&) {
    AutoTestResult r = RunAutoTest(AutoTestOptions{}, std::cout);
    // StdFatal ends the process, so a failed test leaves its folder on disk whatever the flag
    // says.
    if (!r.Err.ok()) StdFatal(r.Err.Message());
    if (!autoTestSkipClean) {
      std::cout << "Cleaning resources after test (" << r.Folder << ")\n" << std::flush;
      std::error_code ec;
      std::filesystem::remove_all(r.Folder, ec);
      if (ec) StdFatal("cannot remove " + r.Folder + ": " + ec.message());
    }
  };
  return c;
}

}  // namespace tulvo::agent::cmd
