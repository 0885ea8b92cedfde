// Structured log fields and the encoder contract that values write
// themselves into. Building a field never fails and never logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::log {

// ObjectWriter names the encoder in its signature while AddObject takes an ObjectWriter, so one of
// the two must be declared ahead.
class ObjectEncoder;

// A value that writes itself as a log object.
using ObjectWriter = std::function<void(ObjectEncoder&)>;

// Receives the members of one log object, in order.
class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;
  virtual void AddString(std::string_view key, std::string_view value) = 0;
  virtual void AddInt64(std::string_view key, int64_t value) = 0;
  virtual void AddUint64(std::string_view key, uint64_t value) = 0;
  virtual void AddFloat64(std::string_view key, double value) = 0;
  virtual void AddBool(std::string_view key, bool value) = 0;
  virtual void AddDuration(std::string_view key, rt::Duration value) = 0;
  virtual void AddTime(std::string_view key, rt::Time value) = 0;
  // Any JSON-encodable value, written as JSON.
  virtual void AddReflected(std::string_view key, const nlohmann::ordered_json& value) = 0;
  virtual void AddObject(std::string_view key, const ObjectWriter& value) = 0;
};

// kind tells which value member holds the data; the others keep their defaults. The builders below
// start a field with {key, kind}, which fills members in declaration order, so key and kind must
// stay the first two.
struct Field {
  enum class Kind { Skip, String, Int64, Uint64, Float64, Bool, Duration, Time, Reflected, Object };
  std::string key;
  Kind kind = Kind::Skip;
  std::string str;
  // Carries four kinds: Int64 as it is, Bool as 0 or 1, Duration as its tick count and Time as the
  // number UnixNano gives.
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  nlohmann::ordered_json json;
  // Copies of a field share one writer, so copying a field does not copy what the function
  // captured.
  std::shared_ptr<const ObjectWriter> object;

  // Writes this field into an encoder (Skip writes nothing).
  void AddTo(ObjectEncoder& enc) const;
};

inline Field Skip() { return {}; }
// Copies v into the field, so the text behind the view may go away before the field is written.
inline Field String(std::string key, std::string_view v) {
  Field f{std::move(key), Field::Kind::String};
  f.str = v;
  return f;
}
inline Field Int64(std::string key, int64_t v) {
  Field f{std::move(key), Field::Kind::Int64};
  f.i = v;
  return f;
}
inline Field Int(std::string key, int64_t v) { return Int64(std::move(key), v); }
inline Field Uint64(std::string key, uint64_t v) {
  Field f{std::move(key), Field::Kind::Uint64};
  f.u = v;
  return f;
}
inline Field Float64(std::string key, double v) {
  Field f{std::move(key), Field::Kind::Float64};
  f.f = v;
  return f;
}
inline Field Bool(std::string key, bool v) {
  Field f{std::move(key), Field::Kind::Bool};
  f.i = v ? 1 : 0;
  return f;
}
inline Field Duration(std::string key, rt::Duration v) {
  Field f{std::move(key), Field::Kind::Duration};
  f.i = v.count();
  return f;
}
inline Field Time(std::string key, rt::Time v) {
  Field f{std::move(key), Field::Kind::Time};
  // AddTo turns this number back into a time by way of rt::Duration, so the two conversions must
  // change together.
  f.i = rt::UnixNano(v);
  return f;
}
inline Field Any(std::string key, nlohmann::ordered_json v) {
  Field f{std::move(key), Field::Kind::Reflected};
  f.json = std::move(v);
  return f;
}
inline Field Object(std::string key, ObjectWriter w) {
  Field f{std::move(key), Field::Kind::Object};
  f.object = std::make_shared<const ObjectWriter>(std::move(w));
  return f;
}
// The field "error" with the error's text; nothing for no error.
inline Field Err(const rt::Error& e) { return !e.ok() ? String("error", e.Message()) : Skip(); }
// For an error that is ok the key is dropped too: the result is a plain Skip field, which callers
// can pass on without a check.
inline Field NamedError(std::string key, const rt::Error& e) { return !e.ok() ? String(std::move(key), e.Message()) : Skip(); }

inline void Field::AddTo(ObjectEncoder& enc) const {
  // There is no default case, so a new kind writes nothing until it is handled here.
  switch (kind) {
    case Kind::Skip: break;
    case Kind::String: enc.AddString(key, str); break;
    case Kind::Int64: enc.AddInt64(key, i); break;
    case Kind::Uint64: enc.AddUint64(key, u); break;
    case Kind::Float64: enc.AddFloat64(key, f); break;
    case Kind::Bool: enc.AddBool(key, i != 0); break;
    case Kind::Duration: enc.AddDuration(key, rt::Duration(i)); break;
    case Kind::Time: enc.AddTime(key, rt::Time(rt::Duration(i))); break;
    case Kind::Reflected: enc.AddReflected(key, json); break;
    // A null pointer or an empty std::function is left out, key included, because calling an empty
    // one would throw.
    case Kind::Object: if (object && *object) enc.AddObject(key, *object); break;
  }
}

}  // namespace tulvo::log
