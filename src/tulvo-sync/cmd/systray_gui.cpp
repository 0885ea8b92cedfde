/*
 * Passes the URL on to tray::Run and hands its error back unchanged.
 */
#include "tulvo-sync/app/tray/tray.h"
#include "tulvo-sync/cmd/cmd.h"

namespace tulvo::agent::cmd {

rt::Error RunSystray(const std::string& url) { return tray::Run(url); }

}  // namespace tulvo::agent::cmd
