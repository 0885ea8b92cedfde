/*
 * Runs the tray: turns the agent's task states into an icon and menu entries, and turns clicks
 * into agent commands or web windows. Run starts animate, which applies the states sent through
 * setStatus, and onReady builds the menu, starts menuLoop and connects the client. menuLoop is the
 * centre: it waits on bus commands, connection changes, task lists and clicks together. Background
 * tasks belong to wg_ and watch life_, so shutdown cancels life_ first and waits for wg_ last. One
 * web window runs at a time, and viewMu_ guards its handover between launches.
 */
#include "tulvo-sync/app/tray/tray.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/log/log.h"
#include "common/service/context/context.h"
#include "platform/datadir.h"
#include "rt/select.h"
#include "systray/native.h"
#include "tulvo-sync/app/tray/icons.h"
#include "tulvo-sync/app/tray/trayctx.h"
#include "tulvo-sync/control/child_process.h"
#include "tulvo-sync/control/commands.h"
#include "tulvo-sync/i18n/i18n.h"

namespace tulvo::agent::tray {

using i18n::T;

const rt::Context& TrayCtx() {
  static const rt::Context ctx = servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "systray"), 36);
  return ctx;
}

namespace {

// This executable as "webview --url URL", ended with its group when ctx ends.
rt::Error DefaultRunWebView(const rt::Context& ctx, const std::string& url) {
  // A failed start is returned like a failed window, so spawnWebView falls back to the browser.
  auto child = control::SpawnGroup(control::SelfExe(), {"webview", "--url", url}, false);
  if (!child) return child.error();
  auto hook = ctx.OnCancel([pid = child->pid] { control::EndGroup(pid, std::chrono::seconds(2)); });
  return control::WaitChild(child->pid);
}

void DefaultOpenBrowser(const std::string& url) {
  auto child = control::SpawnGroup("/usr/bin/xdg-open", {url}, false);
  if (child) (void)control::WaitChild(child->pid);  // the outcome is not checked
}

}  // namespace

// Empty options get their defaults here, and an empty url keeps the default of uxUrl_. Tests pass
// their own functions, bus and folder instead.
Tray::Tray(systray::Layer& layer, std::string url, TrayOptions options)
    : layer_(layer), opts_(std::move(options)), life_(rt::WithCancel(rt::Background())) {
  if (!url.empty()) uxUrl_ = std::move(url);
  if (!opts_.RunWebView) opts_.RunWebView = DefaultRunWebView;
  if (!opts_.OpenBrowser) opts_.OpenBrowser = DefaultOpenBrowser;
  if (!opts_.Bus) opts_.Bus = &control::GetBus();
  if (opts_.DataDir.empty()) {
    auto d = platform::EnsureDataDir();
    if (d) opts_.DataDir = *d;
  }
  ws_ = std::make_unique<Client>(uxUrl_, opts_.Client);
}

// Also covers a tray whose Run was never called. The client goes last because tasks in wg_ use it
// until shutdown has waited for them.
Tray::~Tray() {
  shutdown();
  ws_.reset();
}

// Must not be called from a task of wg_, which would then wait for itself. Cancelling life_
// releases the menu loop, the animation, a waiting setStatus and a pending second poll.
void Tray::shutdown() {
  life_.cancel();
  // Close the channels too, so a reader waiting for the menu loop lets go.
  ws_->Close();
  ws_->Tasks.Close();
  ws_->Status.Close();
  endWebView();
  wg_.Wait();
}

// Only a marker that does not exist means a first run. If stat fails for another reason, such as a
// denied folder, the tray starts as on later runs.
void Tray::checkFirstRun() {
  struct stat st {};
  firstRun_ = ::stat((opts_.DataDir + "/tray-first-run").c_str(), &st) != 0 && errno == ENOENT;
}

void Tray::disableFirstRun() {
  firstRun_ = false;
  std::string path = opts_.DataDir + "/tray-first-run";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return;  // counted as a first run again next time
  (void)!::write(fd, "done", 4);  // a short write counts as a first run again next time
  ::close(fd);
}

// Gives what animate has applied, so it can lag behind setStatus and is empty until the first
// state has been taken.
std::string Tray::CurrentStatus() {
  std::lock_guard<std::mutex> l(stMu_);
  return crtStatus_;
}

void Tray::setStatus(const std::string& s) {
  // Waits for the animation to take the previous state, unless the tray ends.
  rt::Select().Send(status_, s).Done(life_.ctx).Wait();
}

// The only writer of crtStatus_. The select yields 0 for a new state, 1 when a frame has passed
// and 2 when the tray ends. The frame timer starts anew on each turn, so an incoming state also
// delays the next picture change.
void Tray::animate() {
  bool activeToggler = false;
  while (true) {
    std::optional<std::string> s;
    int which = rt::Select().Recv(status_, s).After(opts_.Frame).Done(life_.ctx).Wait();
    if (which == 2) return;
    std::lock_guard<std::mutex> l(stMu_);
    if (which == 0 && s) {
      // A repeated state must not set the icon again, or each task list would restart the active
      // animation.
      if (*s == crtStatus_) continue;
      crtStatus_ = *s;
      if (*s == "idle") layer_.SetIcon(IconData());
      else if (*s == "error") layer_.SetIcon(IconErrorData());
      else if (*s == "pause") layer_.SetIcon(IconPauseData());
      else if (*s == "active") {
        activeToggler = false;
        layer_.SetIcon(IconActiveData());
      }
    } else if (which == 1 && crtStatus_ == "active") {
      layer_.SetIcon(activeToggler ? IconActive2Data() : IconActiveData());
      activeToggler = !activeToggler;
    }
  }
}

rt::Error Tray::Run() {
  checkFirstRun();
  wg_.Go([this] { animate(); });
  // Counts the ready action before the layer starts, so shutdown waits for it. Whoever flips begun
  // first owes the matching Done: the action after onReady, or Run when the action never began.
  wg_.Add(1);
  // The ready action runs in a task of the layer's; one that had not begun
  // when the loop ended must not begin after Run has returned.
  auto begun = std::make_shared<std::atomic<bool>>(false);
  rt::Error err = layer_.Run(
      [this, begun] {
        if (begun->exchange(true)) return;
        onReady();
        wg_.Done();
      },
      nullptr);
  if (!begun->exchange(true)) wg_.Done();
  shutdown();
  return err;
}

// The menu loop has to start before Connect, which may block for the whole retry series: clicks
// and the exit command are then served meanwhile, and the client's channels have a reader.
void Tray::onReady() {
  layer_.SetIcon(IconData());
  setStatus("active");
  layer_.SetTooltip(T("application.title"));
  mOpen_ = layer_.AddMenuItem(T("tray.menu.open"), T("tray.menu.open.legend"));
  mOpen_->Disable();
  mPause_ = layer_.AddMenuItem(T("main.all.pause"), T("main.all.pause.legend"));
  layer_.AddSeparator(layer_.NextID());
  // All slots are created hidden at their final place in the menu, so task lists later only
  // retitle, show or hide them.
  for (auto& slot : stateSlots_) {
    slot = layer_.AddMenuItem("---", "");
    slot->Hide();
  }
  mCreate_ = layer_.AddMenuItem(T("main.create"), T("main.create.legend"));
  layer_.AddSeparator(layer_.NextID());
  mResync_ = layer_.AddMenuItem(T("main.all.resync"), T("main.all.resync.legend"));
  mAbout_ = layer_.AddMenuItem(T("nav.about"), "");
  mQuit_ = layer_.AddMenuItem(T("tray.menu.exit"), T("tray.menu.exit.legend"));
  auto cmds = opts_.Bus->Subscribe(control::TopicCmd);
  wg_.Go([this, cmds] { menuLoop(cmds); });
  (void)ws_->Connect();  // a first series that fails is not retried until a restart
}

void Tray::menuLoop(rt::Chan<control::CommandMessage> cmds) {
  auto logger = log::Logger(TrayCtx());
  // Only entries that need the agent's web pages follow the connection. Pause, resync, about and
  // quit stay enabled.
  auto setConnected = [this](bool on) {
    for (auto* item : {&mOpen_, &mCreate_}) on ? (*item)->Enable() : (*item)->Disable();
    for (auto& slot : stateSlots_) on ? slot->Enable() : slot->Disable();
  };
  auto detach = [this, cmds] { opts_.Bus->Unsubscribe(cmds); };
  while (true) {
    std::optional<control::CommandMessage> cmd;
    std::optional<StatusMessage> st;
    std::optional<std::vector<TaskState>> tasks;
    rt::Select sel;
    sel.Recv(cmds, cmd).Recv(ws_->Status, st).Recv(ws_->Tasks, tasks).Done(life_.ctx);
    // Clicks: cases 4 on, in menu order.
    std::vector<std::shared_ptr<systray::MenuItem>> items{mOpen_, mPause_};
    items.insert(items.end(), stateSlots_.begin(), stateSlots_.end());
    items.insert(items.end(), {mCreate_, mResync_, mAbout_, mQuit_});
    for (const auto& it : items) sel.Recv(it->ClickedCh);
    int which = sel.Wait();
    if (which == 3) return detach();
    if (which == 0) {
      // A closed command channel is treated like the exit command.
      if (!cmd || *cmd == control::CmdExit) {
        beforeExit();
        layer_.Quit();
        return detach();
      }
      continue;
    }
    if (which == 1) {
      if (!st) return detach();
      if (*st == StatusConnectionLost) {
        setStatus("error");
        setConnected(false);
      } else {
        setConnected(true);
      }
      continue;
    }
    if (which == 2) {
      if (!tasks) return detach();
      onTasks(*tasks);
      continue;
    }
    auto item = items[static_cast<size_t>(which - 4)];
    // spawnWebView blocks until its window ends, so it gets its own task and the menu stays
    // responsive.
    auto open = [this](std::string route) { wg_.Go([this, route] { spawnWebView(route); }); };
    if (item == mOpen_) open("");
    else if (item == mPause_) ws_->SendCmd({"", pauseToggle_ ? "resume" : "pause"});
    else if (item == mCreate_) open("/tasks/create");
    else if (item == mResync_) ws_->SendCmd({"", "loop"});
    else if (item == mAbout_) open("/about");
    else if (item == mQuit_) {
      logger.Info("Closing systray now...");
      // The loop returns right after this, so the subscription has to be dropped here. The quit
      // function given to SendHalt then ends the layer, which lets Run go on to shutdown.
      detach();
      ws_->SendHalt([this] { endWebView(); }, [this] {
        beforeExit();
        layer_.Quit();
      });
      return;
    } else {
      open("/");
    }
  }
}

// Runs in the menu loop, so pauseToggle_ needs no lock. The list comes sorted by label, and only
// the tasks that fit the ten slots are shown and counted for the icon.
void Tray::onTasks(const std::vector<TaskState>& list) {
  size_t n = list.size();
  if (n == 0) setStatus("idle");
  // The marker is written before the window starts, and later lists find firstRun_ false, so task
  // creation is offered once at most per run.
  if (firstRun_) {
    disableFirstRun();
    if (n == 0) wg_.Go([this] { spawnWebView("/tasks/create"); });
  }
  bool hasError = false, hasProcessing = false, allPaused = true;
  bool enabled = !mOpen_->Disabled();
  for (size_t i = 0; i < n && i < stateSlots_.size(); ++i) {
    TaskStatusResult r = taskStatus(*list[i]);
    if (r.hasError) hasError = true;
    else hasProcessing = hasProcessing || r.isProcessing;
    if (list[i]->Status != model::TaskStatusPaused) allPaused = false;
    auto& slot = stateSlots_[i];
    slot->SetTitle(r.label);
    slot->SetTooltip(list[i]->Config ? list[i]->Config->Uuid : std::string());
    slot->Show();
    enabled ? slot->Enable() : slot->Disable();
  }
  setStatus(hasError ? "error" : hasProcessing ? "active" : "idle");
  for (size_t i = n; i < stateSlots_.size(); ++i) stateSlots_[i]->Hide();
  // allPaused starts true, so an empty list needs the n > 0 check to keep the pause entry. The
  // pause state is sent after the one above and therefore replaces it.
  if (n > 0 && allPaused) {
    setStatus("pause");
    mPause_->SetTitle(T("main.all.resume"));
    mPause_->SetTooltip(T("main.all.resume.legend"));
    pauseToggle_ = true;
  } else {
    mPause_->SetTitle(T("main.all.pause"));
    mPause_->SetTooltip(T("main.all.pause.legend"));
    pauseToggle_ = false;
  }
}

// Each call counts as a sighting and changes knownDisconnections_. Reports of connected,
// disconnected, disconnected store false, then start a second poll, then add the error suffix. A
// task whose first report is already disconnected is only stored, and the next such report marks
// it.
TaskStatusResult Tray::taskStatus(const common::ConcreteSyncState& st) {
  TaskStatusResult r;
  r.label = st.Config ? st.Config->Label : std::string();
  auto suffix = [&](const char* key) { r.label += " (" + T(key) + ")"; };
  switch (st.Status) {
    case model::TaskStatusPaused:
      suffix("tray.task.status.paused");
      break;
    case model::TaskStatusDisabled:
      suffix("tray.task.status.disabled");
      break;
    case model::TaskStatusProcessing:
      suffix("tray.task.status.processing");
      r.isProcessing = true;
      break;
    case model::TaskStatusError:
      suffix("tray.task.status.error");
      r.hasError = true;
      // Returns before the connection check, so the recorded sighting stays as it was and the
      // label gets one suffix only.
      return r;
    default:
      break;
  }
  // An endpoint without info counts as disconnected.
  bool disconnected = !(st.LeftInfo && st.LeftInfo->Connected) || !(st.RightInfo && st.RightInfo->Connected);
  std::string key = st.Config ? st.Config->Uuid : st.UUID;
  std::lock_guard<std::mutex> l(kcLock_);
  auto it = knownDisconnections_.find(key);
  if (it != knownDisconnections_.end() && disconnected) {
    if (it->second) {
      suffix("tray.task.status.disconnected");
      r.hasError = true;
    } else {
      // Ask for every state again, so a lasting disconnection is seen twice.
      wg_.Go([this] {
        if (rt::SleepCtx(life_.ctx, opts_.Repoll).ok()) ws_->Poll();
      });
    }
  }
  knownDisconnections_[key] = disconnected;
  return r;
}

// The part of shutdown that the menu loop may run itself, since it does not wait for tasks.
void Tray::beforeExit() {
  ws_->Close();
  endWebView();
}

// Only asks the window to end. viewRunning_ stays true until the launch has returned, and without
// a window nothing happens.
void Tray::endWebView() {
  std::lock_guard<std::mutex> l(viewMu_);
  if (viewCancel_) {
    cancelling_ = true;
    viewCancel_();
    viewCancel_ = nullptr;
  }
}

// Blocks until the window has ended. A new launch cancels the running one and waits for
// viewRunning_ to fall. If several wait, one takes over and the next cancels it in turn, which is
// why viewCancel_ is tested again after each wake.
void Tray::spawnWebView(const std::string& route) {
  bool ended = false;
  rt::CancelContext cc = rt::WithCancel(life_.ctx);
  {
    std::unique_lock<std::mutex> l(viewMu_);
    // Take over only once the previous launch has let go of the handles.
    while (viewRunning_) {
      if (viewCancel_) {
        cancelling_ = true;
        viewCancel_();
        viewCancel_ = nullptr;
        ended = true;
      }
      viewCv_.wait(l);
    }
    viewRunning_ = true;
    viewCancel_ = [this, cancel = cc.cancel] {
      cancelling_ = true;  // called under viewMu_
      cancel();
    };
    // Clears the mark left by ending the previous window. Otherwise a real failure of this one
    // would pass for a cancel and open no browser.
    cancelling_ = false;
  }
  // A cancelled pause is seen by the check of the context right below.
  if (ended) (void)rt::SleepCtx(life_.ctx, opts_.WebViewPause);  // a cancelled pause is seen right below
  std::string url = uxUrl_ + route;
  rt::Error err = life_.ctx.Err().ok() ? opts_.RunWebView(cc.ctx, url) : rt::Error();
  bool byUs;
  {
    std::lock_guard<std::mutex> l(viewMu_);
    // Read under the same lock that frees the slot, since the next launch resets cancelling_. It
    // must also come before cc.cancel() below, after which the context would look cancelled every
    // time.
    byUs = cancelling_ || !cc.ctx.Err().ok();
    viewCancel_ = nullptr;
    viewRunning_ = false;
    viewCv_.notify_all();
  }
  cc.cancel();
  if (!err.ok() && !byUs) {
    log::Logger(TrayCtx()).Error("Error while starting WebView - Opening in browser instead: " + err.Message());
    opts_.OpenBrowser(uxUrl_);
  }
}

// The backend needs its click handler before the layer exists, so the handler goes through
// layerPtr and drops clicks while that is null. The tray is declared after the layer it refers to
// and so is destroyed first.
rt::Error Run(const std::string& url) {
  std::atomic<systray::Layer*> layerPtr{nullptr};
  auto backend = systray::NewNativeBackend([&layerPtr](int32_t id) {
    if (auto* l = layerPtr.load()) l->Click(id);
  });
  if (!backend) return rt::Error::New("this build has no notification-area backend (GTK 3 and ayatana-appindicator3)");
  systray::Layer layer(backend);
  layerPtr = &layer;
  Tray tray(layer, url, {});
  return tray.Run();
}

}  // namespace tulvo::agent::tray
