#include "tulvo-sync/control/spawned_service.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/log/capture.h"
#include "common/log/log.h"
#include "common/service/context/context.h"
#include "tulvo-sync/control/child_process.h"

namespace tulvo::agent::control {

namespace {

// Relays one pipe line by line; a line longer than 64 KiB comes out in
// pieces, so the child never blocks on a full pipe.
void Relay(int fd, const rt::Context& ctx, bool isErr) {
  auto logger = log::Logger(ctx);
  log::LineSplitter lines([&](std::string_view line) {
    if (isErr) logger.Error(line);
    else logger.Info(line);
  });
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  lines.Finish();
  ::close(fd);
}

}  // namespace

SpawnedService::SpawnedService(std::string name, std::vector<std::string> args, std::string exe)
    : name_(std::move(name)),
      args_(std::move(args)),
      exe_(std::move(exe)),
      logCtx_(servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), name_), 36)) {}

std::shared_ptr<Service> NewSpawnedService(const std::string& name, const std::vector<std::string>& args) {
  return std::make_shared<SpawnedService>(name, args);
}

rt::Error SpawnedService::Serve() {
  auto logger = log::Logger(logCtx_);
  std::string joined;
  for (const auto& a : args_) joined += (joined.empty() ? "" : " ") + a;
  logger.Info("Starting sub-process with args " + joined);
  auto child = SpawnGroup(exe_.empty() ? SelfExe() : exe_, args_, true);
  if (!child) {
    logger.Error("Error on sub process : " + child.error().Message());
    return child.error();
  }
  bool stopNow = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    pid_ = child->pid;
    stopNow = stopped_;
  }
  if (stopNow) EndGroup(child->pid, KillGrace);
  std::thread out(Relay, child->outFd, logCtx_, false);
  std::thread err(Relay, child->errFd, logCtx_, true);
  rt::Error res = WaitChild(child->pid);
  bool byStop;
  {
    std::lock_guard<std::mutex> l(mu_);
    pid_ = -1;
    byStop = stopped_;
  }
  // Grandchildren may keep the pipes open; they belong to the group, which
  // a stop ends, but a child that died alone leaves them: end them too, so
  // the relays (and a restarted tray) are not held by orphans.
  EndGroup(child->pid, KillGrace);
  out.join();
  err.join();
  if (res.ok() || byStop || res.Message().find("killed") != std::string::npos) return {};
  logger.Error("Error on sub process : " + res.Message());
  return res;
}

void SpawnedService::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (pid_ > 0) EndGroup(pid_, KillGrace);
}

}  // namespace tulvo::agent::control
