#include "common/audit_labels.h"

namespace tulvo::common {

const std::map<std::string, std::string>& LogEventLabels() {
  // The labels are the server's own texts, spelling included.
  static const std::map<std::string, std::string> m = {
      {"1", "Login succeed"}, {"2", "Login failed"},  {"11", "Create Node"},
      {"12", "Read Node"},    {"13", "List Node"},    {"14", "Upadate Node"},
      {"15", "Delete Node"},  {"21", "Get Object"},   {"22", "Put Object"},
  };
  return m;
}

}  // namespace tulvo::common
