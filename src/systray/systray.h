// The notification-area icon: one icon with a tooltip and a pop-up menu whose
// clicks arrive on channels. The menu model (identifiers, order, visibility,
// click delivery, icon files) is ours; a Backend draws it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/chan.h"
#include "rt/error.h"

namespace tulvo::systray {

class Layer;

// What a backend draws of one entry.
struct ItemView {
  int32_t id = 0;
  bool separator = false;
  std::string title;
  std::string tooltip;
  bool disabled = false;
  bool checked = false;
};

// The native side. Every call but Loop comes from any thread, serialised by
// the layer; a backend hands them to its own loop in order.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the native loop on the calling thread: calls ready once the icon
  // exists (from the loop; the layer moves the ready action to a task of its
  // own) and returns after Quit. An error means the loop never started.
  virtual rt::Error Loop(std::function<void()> ready) = 0;
  // Removes the icon, runs onExit and ends the loop.
  virtual void Quit(std::function<void()> onExit) = 0;
  // Puts a new entry at a menu position, or refreshes one already there.
  virtual void Insert(size_t position, const ItemView& item) = 0;
  virtual void Refresh(const ItemView& item) = 0;
  virtual void Remove(int32_t id) = 0;
  // A PNG file to show as the icon.
  virtual void SetIconFile(const std::string& path) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
};

class MenuItem {
 public:
  // One event per click; unbuffered: a click while nobody waits is dropped.
  rt::Chan<rt::Unit> ClickedCh{0};

  int32_t ID() const { return id_; }
  void SetTitle(std::string title);
  void SetTooltip(std::string tooltip);
  void Enable();
  void Disable();
  void Check();
  void Uncheck();
  bool Disabled() const;
  bool Checked() const;
  void Hide();
  void Show();
  // Nothing: the menu shows no pictures.
  void SetIcon(const std::string&) {}

 private:
  friend class Layer;
  MenuItem(Layer& layer, int32_t id, std::string title, std::string tooltip);
  void update();
  void change(const std::function<void()>& f);  // under the item's lock, then update
  ItemView view() const;

  Layer& layer_;
  const int32_t id_;
  mutable std::mutex mu_;
  std::string title_;
  std::string tooltip_;
  bool disabled_ = false;
  bool checked_ = false;
};

class Layer {
 public:
  // iconDir: where icon files are written (IconFolder() by default).
  explicit Layer(std::shared_ptr<Backend> backend, std::string iconDir = "");
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Runs the backend's loop on the calling thread until Quit; onReady runs in
  // a task of its own once the icon exists. Either action may be empty.
  // The backend's set-up error (logged too) when the loop could not start.
  rt::Error Run(std::function<void()> onReady, std::function<void()> onExit);
  // Only the first call after Run has started counts.
  void Quit();

  std::shared_ptr<MenuItem> AddMenuItem(std::string title, std::string tooltip);
  // The next identifier of the shared counter (separators take theirs so).
  int32_t NextID() { return ++currentID_; }
  void AddSeparator(int32_t id);
  // ICO bytes holding one PNG image. Written once per content as
  // "systray_temp_icon_<md5>.png" in the icon folder.
  void SetIcon(const std::string& ico);
  void SetTooltip(const std::string& text);

  // A click on an entry: delivered only when someone waits on its channel.
  // False when dropped or when no entry has the identifier.
  bool Click(int32_t id);
  // Identifiers now in the menu, in menu order.
  std::vector<int32_t> VisibleItems() const;
  // The files written by SetIcon, by content digest.
  std::string IconPath(const std::string& ico) const;

 private:
  friend class MenuItem;
  void addOrUpdate(const ItemView& v, const std::shared_ptr<MenuItem>& item);
  void hide(int32_t id);

  std::shared_ptr<Backend> backend_;
  std::string iconDir_;
  std::atomic<int32_t> currentID_{0};
  std::atomic<bool> hasStarted_{false};
  std::atomic<bool> hasQuit_{false};
  std::function<void()> onExit_;
  mutable std::mutex mu_;  // menuItems_, visible_, icons_ and every backend call
  std::map<int32_t, std::weak_ptr<MenuItem>> menuItems_;
  std::vector<int32_t> visible_;
  std::map<std::string, std::string> icons_;
  std::jthread ready_;  // last: joined before the members its action may use go
};

// A private folder for icon files: $XDG_RUNTIME_DIR when it is ours and
// closed to others, else "tulvo-sync-<uid>" in the temporary folder, made
// 0700 and checked to be our own real folder.
rt::Result<std::string> IconFolder();
// The PNG image of a one-image ICO (the bytes as they are when they are not
// such an ICO).
std::string IcoPayload(const std::string& ico);
// Writes bytes to dir/name unless the file exists; created exclusively and
// never through a link, and an existing file must be our own regular file.
rt::Error WriteIconFile(const std::string& path, const std::string& bytes);
// 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::string& bytes);

}  // namespace tulvo::systray
