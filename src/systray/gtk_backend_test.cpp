// The GTK backend's promise that changes made on any thread reach GTK on its
// loop's thread: none runs on the calling thread, not even while the loop
// does not hold the main context yet (no display needed for that).
#include <glib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "systray/native.h"

namespace tulvo::systray {
namespace {

std::atomic<int> complaints{0};

TEST(GtkBackend, ChangesFromAnyThreadWaitForTheLoop) {
  // A GTK or indicator call made before the loop set things up complains
  // (the indicator does not exist yet).
  g_log_set_default_handler(
      [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
        if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
          ++complaints;
          ADD_FAILURE() << message;
        }
      },
      nullptr);
  auto backend = NewNativeBackend([](int32_t) {});
  ASSERT_TRUE(backend);
  std::thread([&] {
    backend->SetTooltip("before the loop");
    backend->SetIconFile("/nonexistent/icon.png");
    backend->Refresh(ItemView{.id = 1, .title = "Open"});
  }).join();
  backend->SetTooltip("from the thread that will run the loop");
  EXPECT_EQ(complaints.load(), 0);
}

}  // namespace
}  // namespace tulvo::systray
