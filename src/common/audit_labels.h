// Labels of the audit event codes (decimal strings) as the server writes them.
#pragma once

#include <map>
#include <string>

namespace tulvo::common {

const std::map<std::string, std::string>& LogEventLabels();

}  // namespace tulvo::common
