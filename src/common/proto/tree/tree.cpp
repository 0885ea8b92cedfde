/*
 * Writes the log form of a versioning policy and resolves a query's relative date. Logging works
 * on a snapshot: the policy is copied when the field is made, and its members are written when an
 * encoder runs the callback. Date parsing turns the text into a nanosecond offset, through the
 * strict integer reader for days or the duration parser for other units, then into floored Unix
 * seconds, and sets a bound only after every check has passed.
 */
#include "common/proto/tree/tree.h"

#include <charconv>
#include <limits>
#include <memory>
#include <string_view>

#include "common/proto/plainjson/plainjson.h"
#include "rt/text.h"

namespace tulvo::tree {
namespace {

// A signed decimal 64-bit integer, as strconv.ParseInt(s, 10, 64) reads it.
rt::Result<int64_t> ParseInt64(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return rt::Unexpected(rt::Errorf("strconv.ParseInt: parsing {}: {}", rt::Quote(s), why));
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Once out of range the scan still goes on, so a bad character further along is reported as
    // invalid syntax, not as a range error.
    if (overflow) continue;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never passes limit. With limit 9223372036854775807 and v
    // 922337203685477580, a digit 7 fits, while 8 gives (limit - 8) / 10 = 922337203685477579 and
    // overflows.
    if (v > (limit - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return fail("value out of range");
  // Unsigned negation covers the lowest value: for v = 2^63, 0 - v is again 2^63, which converts
  // to INT64_MIN.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

void MarshalLogObject(const VersioningPolicy* p, log::ObjectEncoder& enc) {
  if (!p) return;
  if (!p->uuid().empty()) enc.AddString("Uuid", p->uuid());
  if (!p->name().empty()) enc.AddString("Name", p->name());
  if (!p->description().empty()) enc.AddString("Description", p->description());
  if (!p->versionsdatasourcename().empty()) enc.AddString("VersionsDataSourceName", p->versionsdatasourcename());
  if (!p->versionsdatasourcebucket().empty()) enc.AddString("VersionsDataSourceBucket", p->versionsdatasourcebucket());
  if (p->ignorefilesgreaterthan() > 0) enc.AddInt64("IgnoreFilesGreaterThan", p->ignorefilesgreaterthan());
  if (p->maxsizeperfile() > 0) enc.AddInt64("MaxSizePerFile", p->maxsizeperfile());
  if (p->maxtotalsize() > 0) enc.AddInt64("MaxTotalSize", p->maxtotalsize());
  if (p->keepperiods_size() > 0) {
    nlohmann::ordered_json periods = nlohmann::ordered_json::array();
    for (const auto& k : p->keepperiods()) periods.push_back(plainjson::ToPlainJSON(k));
    enc.AddReflected("Periods", periods);
  }
}

log::Field Zap(const VersioningPolicy* p) {
  // The callback shares ownership of this copy, so it does not depend on the lifetime of p or on
  // later changes to it.
  std::shared_ptr<const VersioningPolicy> copy = p ? std::make_shared<const VersioningPolicy>(*p) : nullptr;
  return log::Object("VersioningPolicy", [copy](log::ObjectEncoder& enc) { MarshalLogObject(copy.get(), enc); });
}

rt::Error ParseDurationDate(Query& q, std::optional<rt::Time> ref) {
  const std::string& text = q.durationdate();
  if (text.empty()) return {};
  const char cmp = text[0];
  if (cmp != '<' && cmp != '>') return rt::Error::New("DurationDate must start with < or > character");
  const std::string rest = rt::TrimSpace(std::string_view(text).substr(1));

  constexpr __int128 kSecond = 1'000'000'000;
  __int128 back = 0;  // nanoseconds to go back from the reference time
  if (rt::HasSuffix(rest, "d")) {
    std::string_view days = rest;
    while (!days.empty() && days.front() == 'd') days.remove_prefix(1);
    while (!days.empty() && days.back() == 'd') days.remove_suffix(1);
    auto n = ParseInt64(days);
    if (!n) return n.error();
    // Even the largest day count gives about 8e32 nanoseconds, which fits in 128 bits.
    back = static_cast<__int128>(*n) * 24 * 3600 * kSecond;
  } else {
    auto d = rt::ParseDurationOrError(rest);
    if (!d) return d.error();
    back = d->count();
  }

  // Wide arithmetic: a bound far in the past or future must not wrap.
  const rt::Time base = ref ? *ref : rt::Now();
  const __int128 ns = static_cast<__int128>(rt::UnixNano(base)) - back;
  __int128 sec = ns / kSecond;
  // Division truncates toward zero: -1.5 s gives -1 with a negative remainder, and the step down
  // makes it -2.
  if (ns % kSecond < 0) --sec;  // floor, as Unix seconds of an earlier instant
  if (sec > std::numeric_limits<int64_t>::max() || sec < std::numeric_limits<int64_t>::min()) {
    return rt::Errorf("DurationDate {} is out of range", rt::Quote(text));
  }
  if (cmp == '<') q.set_mindate(static_cast<int64_t>(sec));
  else q.set_maxdate(static_cast<int64_t>(sec));
  return {};
}

}  // namespace tulvo::tree
