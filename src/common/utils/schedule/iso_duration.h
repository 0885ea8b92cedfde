// ISO-8601 durations as schedules write their periods: "P2W", or
// "P[nY][nM][nD][T[nH][nM][n[.f]S]]". Only the seconds may carry a decimal
// fraction (so sub-second periods can be written, "PT0.5S").
#pragma once

#include <string_view>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::schedule {

// Converts the text to a duration. A year counts 365 days, a week 7, a day
// 24 hours; n months count the real lengths of the n calendar months that
// follow the month of `now` (UTC), leap years included. Refuses a text
// without any number, a "T" without a time number, fields out of order or
// repeated, and a total beyond what a duration holds.
rt::Result<rt::Duration> ParseIsoDuration(std::string_view text, rt::Time now);

}  // namespace tulvo::schedule
