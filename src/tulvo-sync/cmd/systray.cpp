/*
 * Builds the command that starts the tray: parsing stores the web server's URL in a file-level
 * variable, which outlives the builder, and the run step hands it to RunSystray.
 */
#include "common/log/log.h"
#include "tulvo-sync/cmd/cmd.h"

namespace tulvo::agent::cmd {

using platform::cli::Command;

namespace {
std::string trayUrl;
}

std::unique_ptr<Command> NewSystrayCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "systray";
  c->Short = "Launch Systray";
  c->PersistentStringVar(&trayUrl, "url", "http://localhost:3636", "WebServer URL");
  c->Run = [](Command&, const std::vector<std::string>&) {
    if (rt::Error err = RunSystray(trayUrl); !err.ok()) log::Fatal("Cannot start the tray: " + err.Message());
  };
  return c;
}

}  // namespace tulvo::agent::cmd
