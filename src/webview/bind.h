// Bindings: a program object published to the page as a global script
// object whose functions call the object's methods over
// window.external.invoke, after which the object's state is pushed back as
// "<name>.data=<json>" (and "<name>.render(<json>)" when the page defines it).
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rt/error.h"

namespace tulvo::webview {

// One method of a bound object: its declared name and a call that decodes
// the JSON parameters (false when one does not decode: the method did not run).
struct MethodInfo {
  std::string Name;
  size_t arity = 0;
  std::function<bool(const nlohmann::json& params)> Value;

  size_t Arity() const { return arity; }
  // Name with its first character lower-cased ("Open" gives "open").
  std::string JSName() const;
  // "a0,a1,..." up to Arity()-1; "" without parameters.
  std::string JSArgs() const;
};

// What a bound object offers: its methods (Method() below builds them) and
// its state as JSON ("{}" for an object without state).
class Bindable {
 public:
  virtual ~Bindable() = default;
  virtual std::vector<MethodInfo> Methods() = 0;
  virtual nlohmann::json State() const { return nlohmann::json::object(); }
};

namespace detail {
// A JSON value into a parameter of type T; null and missing values, and a
// number that is not a whole one fitting an integer parameter, do not decode.
template <class T>
bool DecodeParam(const nlohmann::json& j, T& out) {
  if (j.is_null()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number()) return false;
    if (j.is_number_unsigned()) {
      auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
      return true;
    }
    if (j.is_number_integer()) {
      auto v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      } else {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) || v > static_cast<int64_t>(std::numeric_limits<T>::max())) return false;
      }
      out = static_cast<T>(v);
      return true;
    }
    double d = j.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    if (d < static_cast<double>(std::numeric_limits<T>::min()) || d > static_cast<double>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return false;
    out = j.get<T>();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  } else {
    try {
      out = j.get<T>();
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  }
}

template <class Obj, class... A, size_t... I>
bool CallWith(Obj* obj, void (Obj::*fn)(A...), const nlohmann::json& params, std::index_sequence<I...>) {
  std::tuple<std::decay_t<A>...> args;
  if (!params.is_array() || params.size() < sizeof...(A)) return false;
  if (!(DecodeParam(params[I], std::get<I>(args)) && ...)) return false;
  (obj->*fn)(std::get<I>(args)...);
  return true;
}
}  // namespace detail

// A method of obj under its declared name.
template <class Obj, class... A>
MethodInfo Method(std::string name, Obj* obj, void (Obj::*fn)(A...)) {
  MethodInfo m;
  m.Name = std::move(name);
  m.arity = sizeof...(A);
  m.Value = [obj, fn](const nlohmann::json& params) {
    return detail::CallWith(obj, fn, params, std::index_sequence_for<A...>{});
  };
  return m;
}

// The page message of a call: {"scope", "method", "params"}.
struct RpcCall {
  std::string Scope;
  std::string Method;
  nlohmann::json Params = nlohmann::json::array();
};

class Binding {
 public:
  std::shared_ptr<Bindable> Value;
  std::string Name;
  std::vector<MethodInfo> Methods;

  // The script that makes the page object and its functions.
  rt::Result<std::string> JS() const;
  // The state script.
  rt::Result<std::string> Sync() const;
  // Handles one page message: true when it was a call of this binding and
  // the method ran.
  bool Call(const std::string& text) const;
};

// The exported methods of v (names beginning with an upper-case letter), in
// ascending byte order of their names; "object can not be nil" for none.
rt::Result<std::vector<MethodInfo>> getMethods(const std::shared_ptr<Bindable>& v);
rt::Result<Binding> newBinding(const std::string& name, std::shared_ptr<Bindable> v);

}  // namespace tulvo::webview
