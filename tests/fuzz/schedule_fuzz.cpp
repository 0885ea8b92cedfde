// A task's loop and resync intervals as the user types them: repeating
// ISO-8601 schedules ("R5/2024-01-01T00:00:00Z/PT1H") and their periods. A
// schedule that parses must give its next wait without overflow, before the
// first tick, after one, and long after its start.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/utils/schedule/iso_duration.h"
#include "common/utils/schedule/schedule.h"

namespace schedule = tulvo::schedule;
namespace rt = tulvo::rt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A fixed clock (2026-12-28T12:00:00Z) keeps every finding reproducible.
  const rt::Time now{std::chrono::seconds(1798459200)};
  (void)schedule::ParseIsoDuration(text, now);  // only survival counts
  auto s = schedule::NewTickerScheduleFromISO(text);
  if (!s.has_value()) return 0;
  for (rt::Time at : {now, rt::ZeroTime(), rt::Time{std::chrono::seconds(9000000000)}}) {
    (void)(*s)->computeNextWait(rt::ZeroTime(), at);  // only survival counts
    (void)(*s)->computeNextWait(at, at);  // only survival counts
  }
  return 0;
}
