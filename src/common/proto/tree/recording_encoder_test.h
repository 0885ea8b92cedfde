// A log object encoder for tests: records members as JSON, in order, with
// time fields as {"time": <Unix nanoseconds>}.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/log/field.h"

namespace tulvo::tree::testing {

class RecordingEncoder : public log::ObjectEncoder {
 public:
  nlohmann::ordered_json out = nlohmann::ordered_json::object();

  void AddString(std::string_view k, std::string_view v) override { out[std::string(k)] = std::string(v); }
  void AddInt64(std::string_view k, int64_t v) override { out[std::string(k)] = v; }
  void AddUint64(std::string_view k, uint64_t v) override { out[std::string(k)] = v; }
  void AddFloat64(std::string_view k, double v) override { out[std::string(k)] = v; }
  void AddBool(std::string_view k, bool v) override { out[std::string(k)] = v; }
  void AddDuration(std::string_view k, rt::Duration v) override { out[std::string(k)] = {{"duration", v.count()}}; }
  void AddTime(std::string_view k, rt::Time v) override { out[std::string(k)] = {{"time", rt::UnixNano(v)}}; }
  void AddReflected(std::string_view k, const nlohmann::ordered_json& v) override { out[std::string(k)] = v; }
  void AddObject(std::string_view k, const log::ObjectWriter& w) override {
    RecordingEncoder sub;
    w(sub);
    out[std::string(k)] = sub.out;
  }
};

// The members that a list of fields writes.
inline nlohmann::ordered_json Record(const std::vector<log::Field>& fields) {
  RecordingEncoder enc;
  for (const auto& f : fields) f.AddTo(enc);
  return enc.out;
}

}  // namespace tulvo::tree::testing
