/*
 * Converts protobuf messages to and from a plain JSON form, using descriptors and reflection.
 * Writing has two parallel routes: ToPlainJSON builds an ordered tree, while AppendPlain appends
 * text directly and falls back to the tree when keys could collide. A change to which fields are
 * written, or how, has to be made in both. Reading goes from FromPlain to ReadMessage, which picks
 * the field or oneof for each key, then through ReadField down to ReadScalar or back to
 * ReadMessage. The first error stops the reading, and what was stored before it stays in the
 * message.
 */
#include "common/proto/plainjson/plainjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "common/proto/plainjson/detail.h"
#include "rt/text.h"

namespace tulvo::plainjson {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using OJ = nlohmann::ordered_json;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes become four characters; a rest of one or two bytes is padded with "=". The
// single byte 0x01 gives v = 0x010000, whose top two sextets are 0 and 16, so the result is
// "AQ==".
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over the
  // neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = byte(i) << 16;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Standard alphabet; padding optional, line breaks ignored.
rt::Result<std::string> Base64Decode(std::string_view in) {
  // acc shifts in six bits per character and bits counts those not yet written out, so it is 0, 6,
  // 4 or 2 between characters. Old bits that leave the top of acc have already been written. For
  // "AQ==", A and Q give bits = 12, one byte with value 1 goes out, and 4 bits remain; 4 / 2
  // equals the two padding characters, so the end check passes.
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else {
      return rt::Unexpected(rt::Errorf("illegal base64 data at input byte {}", i));
    }
    // Padding may only be followed by more padding or line breaks.
    if (pad > 0) return rt::Unexpected(rt::Errorf("illegal base64 data at input byte {}", i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // A lone sextet cannot encode a byte; padding must complete a quantum.
  if (bits == 6 || pad > 2 || (pad > 0 && static_cast<size_t>(bits / 2) != pad)) {
    return rt::Unexpected(rt::Errorf("illegal base64 data at input byte {}", in.size()));
  }
  return out;
}

// Both writing routes repair record strings and map keys in this way, before the text reaches the
// JSON library, whose own replacement can differ.
std::string Utf8(std::string_view s) { return rt::ValidUTF8(s) ? std::string(s) : rt::ToValidUTF8(s); }

// JSON has no NaN or infinity, so they become null. Reading that back gives 0 in a list and leaves
// a singular field unchanged.
OJ FloatJSON(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// One value of a scalar, enum or message field; index -1 for a singular field.
OJ Value(const pb::Message& m, const FD* f, int index) {
  // The value of a map entry is read with index -1 too, because an entry is itself a message with
  // singular fields.
  const pb::Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FD::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FD::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FD::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FD::CPPTYPE_DOUBLE: return FloatJSON(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FD::CPPTYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      if (!std::isfinite(v)) return nullptr;
      // The shortest text of the 32-bit value, so 0.1f reads 0.1.
      return std::stod(fmt::format("{}", v));
    }
    case FD::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    // Enums are written as numbers, also when the value has a name; ReadScalar takes either form.
    case FD::CPPTYPE_ENUM: return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case FD::CPPTYPE_STRING: {
      // The returned reference may point into scratch, so scratch has to live as long as s.
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      if (f->type() == FD::TYPE_BYTES) return Base64Encode(s);
      return Utf8(s);
    }
    case FD::CPPTYPE_MESSAGE:
      return ToPlainJSON(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

// Meant for singular fields without presence. Floats are compared by value, so -0.0 counts as zero
// and is left out, while NaN does not and comes out as null.
bool IsZero(const pb::Message& m, const FD* f) {
  const pb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0;
    case FD::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0;
    default: return !r->HasField(m, f);
  }
}

// With forJSON false a string key keeps its raw bytes. ReadField needs that to tell apart two keys
// that the UTF-8 repair would make equal.
std::string MapKeyText(const pb::Message& entry, const FD* kf, bool forJSON = true) {
  const pb::Reflection* r = entry.GetReflection();
  switch (kf->cpp_type()) {
    case FD::CPPTYPE_INT32: return std::to_string(r->GetInt32(entry, kf));
    case FD::CPPTYPE_INT64: return std::to_string(r->GetInt64(entry, kf));
    case FD::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(entry, kf));
    case FD::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(entry, kf));
    case FD::CPPTYPE_BOOL: return r->GetBool(entry, kf) ? "true" : "false";
    case FD::CPPTYPE_STRING: return forJSON ? Utf8(r->GetString(entry, kf)) : r->GetString(entry, kf);
    default: return {};
  }
}

OJ MapJSON(const pb::Message& m, const FD* f) {
  const pb::Reflection* r = m.GetReflection();
  const int n = r->FieldSize(m, f);
  std::vector<std::pair<std::string, OJ>> entries;
  entries.reserve(static_cast<size_t>(n));
  const FD* kf = f->message_type()->map_key();
  const FD* vf = f->message_type()->map_value();
  for (int i = 0; i < n; ++i) {
    const pb::Message& e = r->GetRepeatedMessage(m, f, i);
    entries.emplace_back(MapKeyText(e, kf), Value(e, vf, -1));
  }
  // Protobuf promises no order for map entries, so sorting makes the output repeatable. The order
  // is that of the key text, also for numbers: "10" comes before "9".
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  OJ out = OJ::object();
  // Keys that the repair made equal collapse into one member holding the last value; AppendMap
  // follows the same rule.
  for (auto& [k, v] : entries) out[k] = std::move(v);
  return out;
}

// ---- reading ----

const char* Kind(nlohmann::json::value_t t) {
  using T = nlohmann::json::value_t;
  switch (t) {
    case T::null: return "null";
    case T::object: return "object";
    case T::array: return "array";
    case T::string: return "string";
    case T::boolean: return "bool";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return "number";
    default: return "value";
  }
}

// Bytes and string fields share one C++ type, so the declared type has to be looked at first for
// the error to say "bytes".
const char* TypeName(const FD* f) {
  switch (f->type()) {
    case FD::TYPE_BYTES: return "bytes";
    case FD::TYPE_ENUM: return "enum";
    case FD::TYPE_MESSAGE:
    case FD::TYPE_GROUP: return "message";
    default: return f->cpp_type_name();
  }
}

// Only numbers are quoted in the error, as in "json: cannot unmarshal number 1.5 into field M.n of
// type int32"; for other values just the kind is named.
template <class J>
rt::Error TypeError(const J& v, const FD* f) {
  std::string what = Kind(v.type());
  if (v.is_number()) what += " " + v.dump();
  return rt::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", what, f->containing_type()->name(),
                    f->name(), TypeName(f));
}

// Accepts whole numbers in float form as well: 3.0 passes, 3.5 does not. out may already be set
// when the range check fails, so callers use it only after a true result.
template <class J>
bool ToInt(const J& v, long double lo, long double hi, long double& out) {
  // is_number_integer is also true for unsigned values, hence the second test; a large unsigned
  // value read as int64_t would turn negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) out = static_cast<long double>(v.template get<int64_t>());
  else if (v.is_number_unsigned()) out = static_cast<long double>(v.template get<uint64_t>());
  else if (v.is_number_float()) {
    const double d = v.template get<double>();
    // Infinity equals its own truncation, so it has to be ruled out separately.
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    out = d;
  } else {
    return false;
  }
  return out >= lo && out <= hi;
}

// Reads one scalar value into field f of m: set when singular, appended when
// repeated.
template <class J>
rt::Error ReadScalar(const J& v, pb::Message* m, const FD* f) {
  const pb::Reflection* r = m->GetReflection();
  const bool rep = f->is_repeated();
  // A null leaves a singular field as it was. For a list, each case below starts from zero or
  // empty and appends that, so the list keeps its length and positions.
  if (v.is_null()) {
    if (!rep) return {};
    // A null list element reads as the zero value.
  }
  long double n = 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: {
      if (!v.is_null() && !ToInt(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), n))
        return TypeError(v, f);
      const auto x = static_cast<int32_t>(n);
      rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
      return {};
    }
    case FD::CPPTYPE_INT64: {
      // Integers are read directly, because long double may be no wider than double and would then
      // round values above 2^53. Only floats go through ToInt. On such platforms its upper limit
      // itself rounds to 2^63, so the extra comparison keeps 2^63 out of the cast, where it would
      // overflow.
      int64_t x = 0;
      if (v.is_number_integer() && !v.is_number_unsigned()) x = v.template get<int64_t>();
      else if (v.is_number_unsigned() && v.template get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        x = static_cast<int64_t>(v.template get<uint64_t>());
      else if (v.is_number_float() && ToInt(v, -9223372036854775808.0L, 9223372036854775807.0L, n) &&
               n < 9223372036854775808.0L)
        x = static_cast<int64_t>(n);
      else if (!v.is_null())
        return TypeError(v, f);
      rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
      return {};
    }
    case FD::CPPTYPE_UINT32: {
      if (!v.is_null() && !ToInt(v, 0, std::numeric_limits<uint32_t>::max(), n)) return TypeError(v, f);
      const auto x = static_cast<uint32_t>(n);
      rep ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
      return {};
    }
    case FD::CPPTYPE_UINT64: {
      // The parser stores integers without a sign as unsigned, but a tree built in code may hold a
      // non-negative signed one, so both are taken. The extra limit of 2^64 for floats serves the
      // same purpose as the one in the int64 case.
      uint64_t x = 0;
      if (v.is_number_unsigned()) x = v.template get<uint64_t>();
      else if (v.is_number_integer() && v.template get<int64_t>() >= 0)
        x = static_cast<uint64_t>(v.template get<int64_t>());
      else if (v.is_number_float() && ToInt(v, 0, 18446744073709551615.0L, n) && n < 18446744073709551616.0L)
        x = static_cast<uint64_t>(n);
      else if (!v.is_null())
        return TypeError(v, f);
      rep ? r->AddUInt64(m, f, x) : r->SetUInt64(m, f, x);
      return {};
    }
    case FD::CPPTYPE_DOUBLE:
    case FD::CPPTYPE_FLOAT: {
      double x = 0;
      if (v.is_number()) x = v.template get<double>();
      else if (!v.is_null()) return TypeError(v, f);
      if (f->cpp_type() == FD::CPPTYPE_DOUBLE) rep ? r->AddDouble(m, f, x) : r->SetDouble(m, f, x);
      else rep ? r->AddFloat(m, f, static_cast<float>(x)) : r->SetFloat(m, f, static_cast<float>(x));
      return {};
    }
    case FD::CPPTYPE_BOOL: {
      bool x = false;
      if (v.is_boolean()) x = v.template get<bool>();
      else if (!v.is_null()) return TypeError(v, f);
      rep ? r->AddBool(m, f, x) : r->SetBool(m, f, x);
      return {};
    }
    case FD::CPPTYPE_ENUM: {
      int x = 0;
      // Names must match exactly, including case. A number may be in float form, so 2.0 reads as
      // 2.
      if (v.is_string()) {
        const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByName(v.template get<std::string>());
        if (!ev) return TypeError(v, f);
        x = ev->number();
      } else if (v.is_number()) {
        if (!ToInt(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), n))
          return TypeError(v, f);
        x = static_cast<int>(n);
      } else if (!v.is_null()) {
        return TypeError(v, f);
      }
      // Closed enums only take known numbers; an unknown one is a type error.
      if (f->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO2 || f->enum_type()->FindValueByNumber(x)) {
        rep ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
        return {};
      }
      return TypeError(v, f);
    }
    case FD::CPPTYPE_STRING: {
      std::string x;
      if (v.is_string()) x = v.template get<std::string>();
      else if (!v.is_null()) return TypeError(v, f);
      // Bytes arrive as base64 text. A decoding error is passed on unchanged and gives the input
      // position, not the field.
      if (f->type() == FD::TYPE_BYTES && !x.empty()) {
        auto d = Base64Decode(x);
        if (!d) return d.error();
        x = std::move(*d);
      }
      rep ? r->AddString(m, f, std::move(x)) : r->SetString(m, f, std::move(x));
      return {};
    }
    // ReadField sends message fields to ReadMessage and does not bring them here.
    case FD::CPPTYPE_MESSAGE: break;
  }
  return {};
}

// Declared ahead because ReadField calls it for nested messages while its definition calls
// ReadField and ReadOneof.
template <class J>
rt::Error ReadMessage(const J& j, pb::Message* m);

// J appears in no parameter, so callers have to name it. The value of a successful result is
// always true; only the error carries information.
template <class J>
rt::Result<bool> ReadMapKey(const std::string& k, pb::Message* e, const FD* kf) {
  const pb::Reflection* r = e->GetReflection();
  auto bad = [&] { return rt::Unexpected(rt::Errorf("json: cannot unmarshal number {} into map key of type {}", k, kf->cpp_type_name())); };
  try {
    // pos receives the number of characters parsed. For "12x" it is 2, not 3, so the key is
    // refused rather than cut short. Text without digits makes the conversion throw, which ends in
    // the same error through the catch below.
    size_t pos = 0;
    switch (kf->cpp_type()) {
      case FD::CPPTYPE_STRING: r->SetString(e, kf, k); return true;
      case FD::CPPTYPE_BOOL:
        if (k != "true" && k != "false") return bad();
        r->SetBool(e, kf, k == "true");
        return true;
      case FD::CPPTYPE_INT32: {
        const long long v = std::stoll(k, &pos, 10);
        if (pos != k.size() || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
          return bad();
        r->SetInt32(e, kf, static_cast<int32_t>(v));
        return true;
      }
      case FD::CPPTYPE_INT64: {
        // No range test is needed: stoll throws when the number does not fit.
        const long long v = std::stoll(k, &pos, 10);
        if (pos != k.size()) return bad();
        r->SetInt64(e, kf, v);
        return true;
      }
      case FD::CPPTYPE_UINT32: {
        // stoull accepts "-1" and wraps it round to 18446744073709551615, so a key starting with a
        // minus sign is refused first.
        if (k.empty() || k[0] == '-') return bad();
        const unsigned long long v = std::stoull(k, &pos, 10);
        if (pos != k.size() || v > std::numeric_limits<uint32_t>::max()) return bad();
        r->SetUInt32(e, kf, static_cast<uint32_t>(v));
        return true;
      }
      case FD::CPPTYPE_UINT64: {
        if (k.empty() || k[0] == '-') return bad();
        const unsigned long long v = std::stoull(k, &pos, 10);
        if (pos != k.size()) return bad();
        r->SetUInt64(e, kf, v);
        return true;
      }
      default: return bad();
    }
  } catch (const std::exception&) {
    return bad();
  }
}

// Containers differ in how they treat what m already holds: a map gets entries added or replaced,
// a list is replaced as a whole, and a nested message is merged field by field. A null clears all
// three, whereas a singular scalar ignores it.
template <class J>
rt::Error ReadField(const J& v, pb::Message* m, const FD* f) {
  const pb::Reflection* r = m->GetReflection();
  if (f->is_map()) {
    if (v.is_null()) {
      r->ClearField(m, f);
      return {};
    }
    if (!v.is_object()) return TypeError(v, f);
    const FD* kf = f->message_type()->map_key();
    const FD* vf = f->message_type()->map_value();
    // An entry whose key is already there is replaced, not duplicated.
    std::unordered_map<std::string, int> index;
    for (int i = 0; i < r->FieldSize(*m, f); ++i) index[MapKeyText(r->GetRepeatedMessage(*m, f, i), kf, false)] = i;
    // Each key is parsed into this spare entry first, so a bad key returns before anything is
    // added to the map.
    std::unique_ptr<pb::Message> key(r->GetMessageFactory()->GetPrototype(f->message_type())->New());
    for (auto it = v.begin(); it != v.end(); ++it) {
      key->Clear();
      auto ok = ReadMapKey<J>(it.key(), key.get(), kf);
      if (!ok) return ok.error();
      // The text is taken from the parsed key, not from the JSON, so that spellings of one number
      // agree: "+5" and "5" both give "5" and find the same entry.
      const std::string text = MapKeyText(*key, kf, false);
      pb::Message* e;
      if (auto found = index.find(text); found != index.end()) {
        e = r->MutableRepeatedMessage(m, f, found->second);
        // Without this, a null or partly filled value would leave parts of the old one in place,
        // since ReadScalar skips null and ReadMessage merges.
        e->GetReflection()->ClearField(e, vf);
      } else {
        e = r->AddMessage(m, f);
        e->CopyFrom(*key);
        // The new entry was appended last. Recording its position lets a later key with the same
        // text replace it.
        index[text] = r->FieldSize(*m, f) - 1;
      }
      if (vf->cpp_type() == FD::CPPTYPE_MESSAGE) {
        // MutableMessage runs even for a null value, so the entry then holds an empty message.
        TULVO_RETURN_IF_ERROR(ReadMessage(it.value(), e->GetReflection()->MutableMessage(e, vf)));
      } else {
        TULVO_RETURN_IF_ERROR(ReadScalar(it.value(), e, vf));
      }
    }
    return {};
  }
  if (f->is_repeated()) {
    if (v.is_null()) {
      r->ClearField(m, f);
      return {};
    }
    if (!v.is_array()) return TypeError(v, f);
    // Cleared only after the type check, so a value of the wrong kind leaves the old list intact.
    // An element that fails later leaves the new list partly filled.
    r->ClearField(m, f);
    for (const auto& el : v) {
      if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
        // The element is added before it is read, so a null in the list becomes an empty message
        // and keeps its place.
        TULVO_RETURN_IF_ERROR(ReadMessage(el, r->AddMessage(m, f)));
      } else {
        TULVO_RETURN_IF_ERROR(ReadScalar(el, m, f));
      }
    }
    return {};
  }
  if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
    if (v.is_null()) {
      r->ClearField(m, f);
      return {};
    }
    // Checked here although ReadMessage checks as well: this error names the field, and a wrong
    // value does not create the nested message.
    if (!v.is_object()) return TypeError(v, f);
    return ReadMessage(v, r->MutableMessage(m, f));
  }
  return ReadScalar(v, m, f);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only; other bytes, including those of non-ASCII letters, must match exactly.
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Expects the shape the writers produce: an object whose key is the camel-case name of the chosen
// member, such as {"TextValue": "x"} for a member text_value. An empty object changes nothing.
template <class J>
rt::Error ReadOneof(const J& v, pb::Message* m, const pb::OneofDescriptor* o) {
  const pb::Reflection* r = m->GetReflection();
  if (v.is_null()) {
    r->ClearOneof(m, o);
    return {};
  }
  if (!v.is_object()) {
    return rt::Errorf("json: cannot unmarshal {} into field {}.{} of type oneof", Kind(v.type()),
                      o->containing_type()->name(), GoCamelCase(o->name()));
  }
  // If several members are given, each one read displaces the one before, so the last in iteration
  // order stays set.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const FD* member = nullptr;
    // All members are tried for an exact match before case is ignored, so a name differing only in
    // case cannot win over the right one.
    for (int i = 0; i < o->field_count() && !member; ++i) {
      if (GoCamelCase(o->field(i)->name()) == it.key()) member = o->field(i);
    }
    for (int i = 0; i < o->field_count() && !member; ++i) {
      if (EqualFoldASCII(GoCamelCase(o->field(i)->name()), it.key())) member = o->field(i);
    }
    // Unknown names are skipped, as ReadMessage does with unknown keys.
    if (!member) continue;
    TULVO_RETURN_IF_ERROR(ReadField(it.value(), m, member));
  }
  return {};
}

// Merges j into m: fields that j does not mention keep their values, and a null changes nothing.
template <class J>
rt::Error ReadMessage(const J& j, pb::Message* m) {
  if (j.is_null()) return {};
  const pb::Descriptor* d = m->GetDescriptor();
  if (!j.is_object()) return rt::Errorf("json: cannot unmarshal {} into {}", Kind(j.type()), d->full_name());
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    // Candidates are tried in a fixed order: exact field name, exact oneof name, then both again
    // ignoring case, fields first. This first lookup also finds the members of a oneof, so they
    // can be given directly by their own field name, without the wrapping object.
    const FD* f = d->FindFieldByName(k);
    const pb::OneofDescriptor* o = nullptr;
    if (!f) {
      // The real count leaves out the oneofs protobuf creates for "optional" fields. Those come
      // after the real ones, so the index is valid for oneof_decl.
      for (int i = 0; i < d->real_oneof_decl_count() && !o; ++i) {
        if (GoCamelCase(d->oneof_decl(i)->name()) == k) o = d->oneof_decl(i);
      }
    }
    if (!f && !o) {
      for (int i = 0; i < d->field_count() && !f; ++i) {
        if (EqualFoldASCII(d->field(i)->name(), k)) f = d->field(i);
      }
      for (int i = 0; i < d->real_oneof_decl_count() && !f && !o; ++i) {
        if (EqualFoldASCII(GoCamelCase(d->oneof_decl(i)->name()), k)) o = d->oneof_decl(i);
      }
    }
    // Stays ok when neither a field nor a oneof was found, so unknown keys are ignored.
    rt::Error err;
    if (f) err = ReadField(it.value(), m, f);
    else if (o) err = ReadOneof(it.value(), m, o);
    if (!err.ok()) return err;
  }
  return {};
}

template <class J>
rt::Error FromPlain(const J& j, pb::Message* m) {
  if (!m) return rt::Error::New("plainjson: no message to read into");
  // The JSON library reports some failures by throwing; callers only ever see an rt::Error for
  // these. m is not rolled back.
  try {
    return ReadMessage(j, m);
  } catch (const std::exception& e) {
    return rt::Error::New(e.what());
  }
}

// ---- text writers ----

template <class T>
void AppendInt(std::string& out, T v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Escapes valid UTF-8 text as the dump does (ensure_ascii off): the two
// escapes, the named control characters, other controls as \u00xx.
void AppendValidString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes that need no escape are left for a bulk copy, among them those from 0x80 up, which is
    // why s must already be valid UTF-8. For a"b, the quote at i = 1 first flushes "a" and sets
    // run to 2; the "b" is copied after the loop.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  // Copies the rest after the last escape, or the whole string if there was none.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// A protobuf string as Value gives it: made valid the way Utf8 does.
void AppendRecordString(std::string& out, std::string_view s) {
  if (rt::ValidUTF8(s)) {
    AppendValidString(out, s);
  } else {
    AppendValidString(out, rt::ToValidUTF8(s));
  }
}

// Declared ahead because AppendValue and AppendPlain call each other for nested messages.
void AppendPlain(std::string& out, const pb::Message& m);

// The text counterpart of Value, with the same meaning of index. Each case has to give what Dump
// would write for the tree value.
void AppendValue(std::string& out, const pb::Message& m, const FD* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return AppendInt(out, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FD::CPPTYPE_INT64: return AppendInt(out, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FD::CPPTYPE_UINT32: return AppendInt(out, rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FD::CPPTYPE_UINT64: return AppendInt(out, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FD::CPPTYPE_DOUBLE: return AppendNumber(out, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FD::CPPTYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      if (!std::isfinite(v)) {
        out += "null";
        return;
      }
      // Widening 0.1f directly would print 0.10000000149011612; going through its shortest text
      // prints 0.1.
      return AppendNumber(out, std::stod(fmt::format("{}", v)));
    }
    case FD::CPPTYPE_BOOL: out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false"; return;
    case FD::CPPTYPE_ENUM: return AppendInt(out, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      if (f->type() == FD::TYPE_BYTES) {
        // The base64 alphabet contains nothing that needs escaping, so the text can go between
        // plain quotes.
        out += '"';
        out += Base64Encode(s);
        out += '"';
        return;
      }
      return AppendRecordString(out, s);
    }
    case FD::CPPTYPE_MESSAGE: return AppendPlain(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  out += "null";
}

void AppendMap(std::string& out, const pb::Message& m, const FD* f) {
  const pb::Reflection* r = m.GetReflection();
  const int n = r->FieldSize(m, f);
  const FD* kf = f->message_type()->map_key();
  const FD* vf = f->message_type()->map_value();
  std::vector<std::pair<std::string, const pb::Message*>> entries;
  entries.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const pb::Message& e = r->GetRepeatedMessage(m, f, i);
    // Keeps pointers into m instead of copies, so m must not change until the entries are written.
    entries.emplace_back(MapKeyText(e, kf), &e);
  }
  // Has to be stable, like the sort in MapJSON: among equal keys, the last in the original order
  // is the one written.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Keys made equal by the UTF-8 repair keep the last value, as an object does.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (!first) out += ',';
    first = false;
    AppendValidString(out, entries[i].first);
    out += ':';
    AppendValue(out, *entries[i].second, vf, -1);
  }
  out += '}';
}

// Whether every key of the plain form of d is distinct (a oneof's name may
// match a field's); the other records are written through the JSON tree.
bool DistinctKeys(const pb::Descriptor* d) {
  // Worked out once per message type and thread, so the lookup needs no lock.
  thread_local std::unordered_map<const pb::Descriptor*, bool> known;
  if (auto it = known.find(d); it != known.end()) return it->second;
  std::vector<std::string> keys;
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      // Counts a oneof once, at its first member, which is where it is written. A collision
      // arises, for example, from a field "Kind" beside a oneof "kind", whose camel-case name is
      // also "Kind".
      if (o->field(0) == f) keys.push_back(GoCamelCase(o->name()));
    } else {
      keys.push_back(f->name());
    }
  }
  std::sort(keys.begin(), keys.end());
  const bool distinct = std::adjacent_find(keys.begin(), keys.end()) == keys.end();
  known.emplace(d, distinct);
  return distinct;
}

void AppendPlain(std::string& out, const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  // Writing directly would print a colliding key twice, whereas in the tree the later value
  // overwrites the earlier one under a single key.
  if (!DistinctKeys(d)) {
    out += Dump(ToPlainJSON(m));
    return;
  }
  const pb::Reflection* r = m.GetReflection();
  out += '{';
  bool first = true;
  // Writes the comma as well, so it may only be called once it is certain that a value follows.
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    AppendValidString(out, k);
    out += ':';
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      if (o->field(0) != f) continue;
      key(GoCamelCase(o->name()));
      const FD* set = r->GetOneofFieldDescriptor(m, o);
      if (!set) {
        out += "null";
        continue;
      }
      out += '{';
      AppendValidString(out, GoCamelCase(set->name()));
      out += ':';
      // The chosen member is written even when its value is zero, since its name records which
      // member is set.
      AppendValue(out, m, set, -1);
      out += '}';
      continue;
    }
    if (f->is_map()) {
      if (r->FieldSize(m, f) == 0) continue;
      key(f->name());
      AppendMap(out, m, f);
    } else if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) continue;
      key(f->name());
      out += '[';
      for (int k = 0; k < n; ++k) {
        if (k > 0) out += ',';
        AppendValue(out, m, f, k);
      }
      out += ']';
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE || f->has_presence()) {
      // With presence, being set is what counts: an optional number explicitly set to 0 is
      // written, while a plain one falls to the IsZero test below and is left out.
      if (!r->HasField(m, f)) continue;
      key(f->name());
      AppendValue(out, m, f, -1);
    } else if (!IsZero(m, f)) {
      key(f->name());
      AppendValue(out, m, f, -1);
    }
  }
  out += '}';
}

}  // namespace

nlohmann::ordered_json ToPlainJSON(const google::protobuf::Message& m) {
  OJ out = OJ::object();
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  // Follows the order of declaration in the .proto, not the field numbers, and the ordered tree
  // preserves it. Extensions and unknown fields are not among these and do not appear.
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      // The oneof takes the place of its first member and is always written.
      if (o->field(0) != f) continue;
      const FD* set = r->GetOneofFieldDescriptor(m, o);
      OJ v = nullptr;
      if (set) {
        v = OJ::object();
        v[GoCamelCase(set->name())] = Value(m, set, -1);
      }
      out[GoCamelCase(o->name())] = std::move(v);
      continue;
    }
    if (f->is_map()) {
      if (r->FieldSize(m, f) > 0) out[f->name()] = MapJSON(m, f);
    } else if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) continue;
      OJ a = OJ::array();
      for (int k = 0; k < n; ++k) a.push_back(Value(m, f, k));
      out[f->name()] = std::move(a);
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE || f->has_presence()) {
      if (r->HasField(m, f)) out[f->name()] = Value(m, f, -1);
    } else if (!IsZero(m, f)) {
      out[f->name()] = Value(m, f, -1);
    }
  }
  return out;
}

void AppendPlainJSON(std::string& out, const google::protobuf::Message& m) { AppendPlain(out, m); }

// Matches Dump of a bare string, whereas AppendRecordString matches a protobuf string field; the
// two part ways only on invalid UTF-8.
void AppendString(std::string& out, std::string_view s) {
  if (rt::ValidUTF8(s)) {
    AppendValidString(out, s);
  } else {
    // The dump's own repair, which differs from Utf8's on some inputs.
    out += Dump(OJ(std::string(s)));
  }
}

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // The library's own formatter, so the text agrees with Dump: a whole number keeps its fraction,
  // as in "1.0", where AppendGoFloat writes "1". It takes finite values only and adds no
  // terminating zero, hence the check above and the use of end.
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

// The tree type decides the order in which keys are read, insertion order here and byte order for
// the overload below. That matters when a oneof is given several members.
rt::Error FromPlainJSON(const nlohmann::ordered_json& j, google::protobuf::Message* m) { return FromPlain(j, m); }
rt::Error FromPlainJSON(const nlohmann::json& j, google::protobuf::Message* m) { return FromPlain(j, m); }

std::string ToPlainJSONString(const google::protobuf::Message& m, int indent) { return Dump(ToPlainJSON(m), indent); }

rt::Error FromPlainJSONString(std::string_view text, google::protobuf::Message* m) {
  // Text that does not parse returns before m is touched; an error found later can leave it partly
  // filled.
  auto j = Parse(text);
  if (!j) return j.error();
  return FromPlainJSON(*j, m);
}

std::string Dump(const nlohmann::ordered_json& j, int indent) {
  try {
    // The false leaves non-ASCII text unescaped. The replace handler substitutes invalid UTF-8,
    // where the default would throw.
    return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

std::string Dump(const nlohmann::json& j, int indent) {
  try {
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

rt::Result<nlohmann::ordered_json> Parse(std::string_view text) {
  try {
    // The whole text must be one JSON value; anything but blanks after it is an error.
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return rt::Unexpected(rt::Error::New(e.what()));
  }
}

namespace detail {

std::string Base64(std::string_view in) { return Base64Encode(in); }
void AppendJSONString(std::string& out, std::string_view s) { AppendRecordString(out, s); }
std::string MapKey(const google::protobuf::Message& entry, const google::protobuf::FieldDescriptor* kf) {
  return MapKeyText(entry, kf);
}
rt::Error SetMapKey(const std::string& key, google::protobuf::Message* entry, const google::protobuf::FieldDescriptor* kf) {
  // The json type is named only because the template needs one; it has no effect on how the key is
  // read.
  auto set = ReadMapKey<nlohmann::json>(key, entry, kf);
  return set ? rt::Error{} : set.error();
}

}  // namespace detail

// Turns a proto name into its Go form: "foo_bar" gives "FooBar", "foo2bar" gives "Foo2Bar" and
// "_id" gives "XId". An underscore before anything but a lower-case letter is kept, so "foo_1"
// gives "Foo_1". Writers and readers both depend on it for the names of oneofs and their members,
// so a change here alters the JSON format.
std::string GoCamelCase(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string b;
  b.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && i + 1 < s.size() && lower(s[i + 1])) {
      // ".x" becomes "X"
    } else if (c == '.') {
      b += '_';
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      b += 'X';
    } else if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) {
      // "_x" becomes "X"
    } else if (digit(c)) {
      b += c;
    } else {
      if (lower(c)) c = static_cast<char>(c - 'a' + 'A');
      b += c;
      // Copies the rest of the word as it is and moves i along; otherwise the outer loop would
      // capitalise every letter.
      for (; i + 1 < s.size() && lower(s[i + 1]); ++i) b += s[i + 1];
    }
  }
  return b;
}

}  // namespace tulvo::plainjson
