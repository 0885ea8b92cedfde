// The standard log of the configuration package: one line on standard error
// with the local date and time in front.
#pragma once

#include <string_view>

namespace tulvo::config {

void StdLog(std::string_view text);

}  // namespace tulvo::config
