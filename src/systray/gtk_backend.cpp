#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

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
    indicator_ = app_indicator_new("tulvo-sync", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    gtk_widget_show(menu_);
    OnGtk(std::move(ready));
    gtk_main();
    g_object_unref(indicator_);
    return {};
  }

  void Quit(std::function<void()> onExit) override {
    OnGtk([this, onExit = std::move(onExit)] {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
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
      std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
      if (name.ends_with(".png")) name.resize(name.size() - 4);
      app_indicator_set_icon_theme_path(indicator_, dir.c_str());
      app_indicator_set_icon_full(indicator_, name.c_str(), "Tulvo Sync");
    });
  }

  void SetTooltip(const std::string& text) override {
    OnGtk([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
  }

 private:
  static void apply(GtkWidget* w, const ItemView& item) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.title.c_str());
    gtk_widget_set_sensitive(w, !item.disabled);
    gtk_widget_set_tooltip_text(w, item.tooltip.empty() ? nullptr : item.tooltip.c_str());
  }

  std::function<void(int32_t)> onClick_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<int32_t, GtkWidget*> widgets_;  // GTK thread only
};

}  // namespace

std::shared_ptr<Backend> NewNativeBackend(std::function<void(int32_t)> onClick) {
  return std::make_shared<GtkBackend>(std::move(onClick));
}

}  // namespace tulvo::systray
