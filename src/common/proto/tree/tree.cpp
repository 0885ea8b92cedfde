#include "common/proto/tree/tree.h"

#include <charconv>
#include <limits>
#include <memory>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include "common/proto/plainjson/plainjson.h"
#include "rt/text.h"

namespace tulvo::tree {
namespace {

std::string EnumText(const google::protobuf::EnumDescriptor* d, int v) {
  if (const auto* ev = d->FindValueByNumber(v)) return ev->name();
  return std::to_string(v);
}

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
    if (overflow) continue;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return fail("value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// The first known field found among the unknown fields of m or of a record
// inside it: a field that arrived with the wrong wire type.
rt::Error CheckWireTypes(const google::protobuf::Message& m) {
  namespace pb = google::protobuf;
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  const pb::UnknownFieldSet& unknown = r->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (const pb::FieldDescriptor* f = d->FindFieldByNumber(unknown.field(i).number())) {
      return rt::Errorf("proto: cannot parse invalid wire-format data: field {} has the wrong wire type",
                        f->full_name());
    }
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(m, f); ++k) {
        if (auto err = CheckWireTypes(r->GetRepeatedMessage(m, f, k))) return err;
      }
    } else if (r->HasField(m, f)) {
      if (auto err = CheckWireTypes(r->GetMessage(m, f))) return err;
    }
  }
  return {};
}

}  // namespace

rt::Error Unmarshal(std::string_view data, google::protobuf::Message* m) {
  if (!m) return rt::Error::New("proto: no message to parse into");
  if (!m->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return rt::Errorf("proto: cannot parse invalid wire-format data for {}", m->GetDescriptor()->full_name());
  }
  return CheckWireTypes(*m);
}

std::string String(const google::protobuf::Message& m) { return m.ShortDebugString(); }
std::string String(NodeType t) { return EnumText(::tree::NodeType_descriptor(), t); }
std::string String(NodeChangeEvent_EventType t) { return EnumText(::tree::NodeChangeEvent_EventType_descriptor(), t); }
std::string String(SyncChange_Type t) { return EnumText(::tree::SyncChange_Type_descriptor(), t); }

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
  if (ns % kSecond < 0) --sec;  // floor, as Unix seconds of an earlier instant
  if (sec > std::numeric_limits<int64_t>::max() || sec < std::numeric_limits<int64_t>::min()) {
    return rt::Errorf("DurationDate {} is out of range", rt::Quote(text));
  }
  if (cmp == '<') q.set_mindate(static_cast<int64_t>(sec));
  else q.set_maxdate(static_cast<int64_t>(sec));
  return {};
}

}  // namespace tulvo::tree
