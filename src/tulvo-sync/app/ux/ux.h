// The web interface served by the local control server, compiled into the
// executable.
#pragma once

#include "common/utils/box/box.h"

namespace tulvo::agent::ux {

// The files of the web interface; "index.html" is always among them.
const box::Box& WebBox();

}  // namespace tulvo::agent::ux
