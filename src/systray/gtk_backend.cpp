#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <string>
#include <utility>

#include "systray/native.h"

namespace tulvo::systray {

namespace {

// Every change reaches GTK on its own thread, in the order it was made:
// always queued to the loop. (Invoking would run it at once on the calling
// thread whenever the loop does not hold the main context, as before
// gtk_main starts, beside the GTK thread's own start-up.)
void OnGtk(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(std::function<void(int32_t)> onClick) : onClick_(std::move(onClick)) {}

  rt::Error Loop(std::function<void()> ready) override {
    if (!gtk_init_check(nullptr, nullptr)) return rt::Error::New("cannot open the display");
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);  // ours: it outlives an indicator made anew
    makeIndicator();
    gtk_widget_show(menu_);
    recheck_ = g_timeout_add_seconds(kRecheckSeconds, Recheck, this);
    OnGtk(std::move(ready));
    gtk_main();
    if (recheck_) g_source_remove(recheck_);
    if (indicator_) g_object_unref(indicator_);
    return {};
  }

  void Quit(std::function<void()> onExit) override {
    OnGtk([this, onExit = std::move(onExit)] {
      if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      if (onExit) onExit();
      gtk_main_quit();
    });
  }

  void Insert(size_t position, const ItemView& item) override {
    OnGtk([this, position, item] {
      GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
      if (!item.separator) {
        g_object_set_data(G_OBJECT(w), "tulvo-id", GINT_TO_POINTER(item.id));
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           static_cast<GtkBackend*>(self)->onClick_(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "tulvo-id")));
                         }),
                         this);
        apply(w, item);
      }
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), w, static_cast<gint>(position));
      gtk_widget_show(w);
      widgets_[item.id] = w;
    });
  }

  void Refresh(const ItemView& item) override {
    OnGtk([this, item] {
      auto it = widgets_.find(item.id);
      if (it != widgets_.end() && !item.separator) apply(it->second, item);
    });
  }

  void Remove(int32_t id) override {
    OnGtk([this, id] {
      auto it = widgets_.find(id);
      if (it == widgets_.end()) return;
      gtk_widget_destroy(it->second);
      widgets_.erase(it);
    });
  }

  void SetIconFile(const std::string& path) override {
    OnGtk([this, path] {
      // The icon is named by its file within the folder, as a theme path.
      auto slash = path.rfind('/');
      iconDir_ = path.substr(0, slash);
      iconName_ = path.substr(slash + 1);
      if (iconName_.ends_with(".png")) iconName_.resize(iconName_.size() - 4);
      if (indicator_) showIcon();
    });
  }

  void SetTooltip(const std::string& text) override {
    OnGtk([this, text] {
      title_ = text;
      if (indicator_) app_indicator_set_title(indicator_, title_.c_str());
    });
  }

 private:
  static void apply(GtkWidget* w, const ItemView& item) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.title.c_str());
    gtk_widget_set_sensitive(w, !item.disabled);
    gtk_widget_set_tooltip_text(w, item.tooltip.empty() ? nullptr : item.tooltip.c_str());
  }

  // The indicator learns of the watcher by a name watch and of its own bus
  // connection by a separate request; when the watch answers first, it
  // never registers with the watcher (until the watcher comes again). While
  // a watcher is there and the indicator stays unconnected, it is made anew,
  // a few times at most, in the first half minute (a watcher that comes
  // later finds the connection in place).
  static constexpr guint kRecheckSeconds = 5;
  static constexpr int kMaxChecks = 6;
  static constexpr int kMaxRemakes = 3;

  void makeIndicator() {
    indicator_ = app_indicator_new("tulvo-sync", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!iconName_.empty()) showIcon();
    if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  }

  void showIcon() {
    app_indicator_set_icon_theme_path(indicator_, iconDir_.c_str());
    app_indicator_set_icon_full(indicator_, iconName_.c_str(), "Tulvo Sync");
  }

  bool connected() const {
    gboolean yes = FALSE;
    g_object_get(indicator_, "connected", &yes, nullptr);
    return yes;
  }

  static gboolean Recheck(gpointer p) {
    auto* self = static_cast<GtkBackend*>(p);
    if (++self->checks_ > kMaxChecks || self->remakes_ >= kMaxRemakes || (self->indicator_ && self->connected())) {
      self->recheck_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (!self->indicator_ || self->asking_) return G_SOURCE_CONTINUE;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return G_SOURCE_CONTINUE;
    self->asking_ = true;
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                           5000, nullptr, WatcherKnown, self);
    g_object_unref(bus);
    return G_SOURCE_CONTINUE;
  }

  static void WatcherKnown(GObject* bus, GAsyncResult* res, gpointer p) {
    auto* self = static_cast<GtkBackend*>(p);
    self->asking_ = false;
    gboolean owned = FALSE;
    if (GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, nullptr)) {
      g_variant_get(answer, "(b)", &owned);
      g_variant_unref(answer);
    }
    if (!owned || !self->indicator_ || self->connected()) return;
    ++self->remakes_;
    // The failed watch keeps a reference of its own, so the old one is
    // disposed here: that frees the object path the new one exports.
    AppIndicator* old = std::exchange(self->indicator_, nullptr);
    g_object_run_dispose(G_OBJECT(old));
    g_object_unref(old);
    self->makeIndicator();
  }

  std::function<void(int32_t)> onClick_;
  // GTK thread only:
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<int32_t, GtkWidget*> widgets_;
  std::string iconDir_, iconName_, title_;
  guint recheck_ = 0;
  bool asking_ = false;
  int checks_ = 0, remakes_ = 0;
};

}  // namespace

std::shared_ptr<Backend> NewNativeBackend(std::function<void(int32_t)> onClick) {
  return std::make_shared<GtkBackend>(std::move(onClick));
}

}  // namespace tulvo::systray
