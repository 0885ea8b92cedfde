// Opening an address in the user's own browser.
#pragma once

#include <string>

#include "rt/error.h"

namespace tulvo::webview {

// Whether url is an http or https address (case-insensitive scheme, then
// "//" and a host). Nothing else is handed to the browser: no files, no
// other schemes or URL handlers.
bool IsWebURL(const std::string& url);

// Runs `xdg-open url` (found on PATH) with the default signal mask; `wait`
// waits for it to end. An address that is not http or https is refused
// with "not a web address: <url>".
rt::Error OpenInBrowser(const std::string& url, bool wait);

}  // namespace tulvo::webview
