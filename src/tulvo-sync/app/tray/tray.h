// The tray process: a notification-area icon summing up every task's state
// and a menu with fixed entries and up to ten task entries, driven by the
// agent's status socket.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rt/chan.h"
#include "rt/context.h"
#include "rt/sync.h"
#include "systray/systray.h"
#include "tulvo-sync/app/tray/client.h"
#include "tulvo-sync/control/bus.h"

namespace tulvo::agent::tray {

struct TrayOptions {
  ClientOptions Client;
  // Folder of the first-run marker "tray-first-run" (the data folder).
  std::string DataDir;
  // Pace of the "active" animation, the delay of the second PING after a
  // task was first seen disconnected, and the pause after ending a window.
  rt::Duration Frame = std::chrono::milliseconds(750);
  rt::Duration Repoll = std::chrono::seconds(10);
  rt::Duration WebViewPause = std::chrono::milliseconds(200);
  // Runs the web window on a URL until it ends or ctx is cancelled (default:
  // this executable as "webview --url URL" in its own process group).
  std::function<rt::Error(const rt::Context& ctx, const std::string& url)> RunWebView;
  // The fallback when the window fails (default: xdg-open).
  std::function<void(const std::string& url)> OpenBrowser;
  // The process's bus, whose "cmd" topic carries the signal relay's commands.
  control::PubSub* Bus = nullptr;
};

// The result of one task's state: its menu text and flags.
struct TaskStatusResult {
  bool hasError = false;
  bool isProcessing = false;
  std::string label;
};

class Tray {
 public:
  Tray(systray::Layer& layer, std::string url, TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs until the tray has quit; the icon layer's error when it could not
  // start.
  rt::Error Run();

  // The menu text and flags of one task; also keeps the disconnection
  // sightings that turn a lasting disconnection into an error.
  TaskStatusResult taskStatus(const common::ConcreteSyncState& st);
  bool FirstRun() const { return firstRun_; }
  // The icon state shown now ("idle", "active", "error", "pause").
  std::string CurrentStatus();

 private:
  void onReady();
  void menuLoop(rt::Chan<control::CommandMessage> cmds);
  void animate();
  void onTasks(const std::vector<TaskState>& list);
  void beforeExit();
  void shutdown();
  void spawnWebView(const std::string& route);
  void endWebView();
  void checkFirstRun();
  void disableFirstRun();
  void setStatus(const std::string& s);

  systray::Layer& layer_;
  std::string uxUrl_ = "http://localhost:3636";
  TrayOptions opts_;
  std::atomic<bool> firstRun_{false};
  std::unique_ptr<Client> ws_;
  rt::Chan<std::string> status_{1};
  rt::CancelContext life_;

  std::shared_ptr<systray::MenuItem> mOpen_, mPause_, mCreate_, mResync_, mAbout_, mQuit_;
  std::array<std::shared_ptr<systray::MenuItem>, 10> stateSlots_;
  bool pauseToggle_ = false;  // menu loop only

  std::mutex kcLock_;
  std::map<std::string, bool> knownDisconnections_;

  std::mutex viewMu_;  // viewCancel_, cancelling_, viewRunning_
  std::condition_variable viewCv_;
  rt::CancelFunc viewCancel_;
  bool cancelling_ = false;
  bool viewRunning_ = false;

  std::mutex stMu_;
  std::string crtStatus_;
  rt::WaitGroup wg_;
};

// The systray role: runs the tray on the native icon layer until it quits.
rt::Error Run(const std::string& url);

}  // namespace tulvo::agent::tray
