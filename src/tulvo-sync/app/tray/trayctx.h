// The tray's logging context: service "systray", colour 36.
#pragma once

#include "rt/context.h"

namespace tulvo::agent::tray {

const rt::Context& TrayCtx();

}  // namespace tulvo::agent::tray
