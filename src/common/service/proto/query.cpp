/*
 * Converts queries to and from JSON and combines the boolean results of sub-queries. Writing
 * unpacks each Any into one of the two known sub-query types and tags it with a name; other types
 * go out in their plain Any form. Reading reverses this by name and packs the result into an Any
 * again. A bad top-level member fails the whole read, while a sub-query that cannot be read is
 * skipped.
 */
#include "common/service/proto/query.h"

#include <limits>
#include <optional>

#include <google/protobuf/any.pb.h>

#include "common/proto/plainjson/gojson.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/registry.h"
#include "rt/text.h"

namespace tulvo::service {
namespace {

using OJ = nlohmann::ordered_json;

constexpr std::string_view kActionOutput = "ActionOutputQuery";
constexpr std::string_view kSource = "SourceSingleQuery";

OJ Typed(std::string_view name, const google::protobuf::Message& data) {
  OJ el = OJ::object();
  el["Name"] = std::string(name);
  el["Data"] = plainjson::ToPlainJSON(data);
  return el;
}

const char* Kind(const OJ& v) {
  switch (v.type()) {
    case OJ::value_t::null: return "null";
    case OJ::value_t::object: return "object";
    case OJ::value_t::array: return "array";
    case OJ::value_t::string: return "string";
    case OJ::value_t::boolean: return "bool";
    default: return "number";
  }
}

// A member of obj whose key equals name without regard to case (the last
// one, as a decoder that reads them in turn keeps).
const OJ* Member(const OJ& obj, std::string_view name) {
  // The scan never stops early, so the last match wins even over an exact one:
  // {"Offset":2,"offset":1} gives 1.
  const OJ* found = nullptr;
  const std::string want = rt::ToLowerUnicode(name);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name || rt::ToLowerUnicode(it.key()) == want) found = &it.value();
  }
  return found;
}

// A JSON integer into a number of type T; null keeps 0.
template <class T>
rt::Error ReadInt(const OJ* v, std::string_view key, const char* type, T& out) {
  // An absent member counts like null: out keeps the caller's value and there is no error.
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    // Unsigned values are compared as uint64_t, so a value above the int64 range cannot turn
    // negative and slip through. For int32, 2147483648 exceeds 2147483647 and falls through to the
    // error, described as "number 2147483648".
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(u);
        return {};
      }
    } else {
      const int64_t i = v->get<int64_t>();
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(i);
        return {};
      }
    }
  }
  // Reached by integers out of range, fractions and values that are no numbers; only numbers have
  // their value added to the message.
  std::string what = Kind(*v);
  if (v->is_number()) what += " " + v->dump();
  return rt::Errorf("json: cannot unmarshal {} into query member {} of type {}", what, rt::Quote(key), type);
}

std::optional<google::protobuf::Any> ReadAny(const OJ& el) {
  google::protobuf::Any a;
  if (!plainjson::FromPlainJSON(el, &a).ok()) return std::nullopt;
  return a;
}

// One element of SubQueries, or nothing when it is skipped.
std::optional<google::protobuf::Any> ReadSubQuery(const OJ& el) {
  // A null element is skipped at once; any other non-object gets one try as an Any.
  if (!el.is_object()) return el.is_null() ? std::nullopt : ReadAny(el);
  const OJ* name = Member(el, "Name");
  // A Name that is no text cannot be a typed sub-query: try the Any form.
  if (name && !name->is_string() && !name->is_null()) return ReadAny(el);
  // A missing or null Name becomes empty. The key matches in any case, but its value must match a
  // known name exactly.
  const std::string n = name && name->is_string() ? name->get<std::string>() : "";
  std::unique_ptr<google::protobuf::Message> msg;
  if (n == kActionOutput) msg = std::make_unique<::service::ActionOutputQuery>();
  else if (n == kSource) msg = std::make_unique<::service::SourceSingleQuery>();
  if (!msg) {
    // The form other sub-queries are written in, read back as such.
    if (n.empty() && (Member(el, "type_url") || Member(el, "value"))) return ReadAny(el);
    // A name that is not known, or an object with neither a name nor Any members, drops the
    // element without an error.
    return std::nullopt;
  }
  // Missing or null Data still yields a sub-query, packed with default values.
  if (const OJ* data = Member(el, "Data"); data && !data->is_null()) {
    if (!plainjson::FromPlainJSON(*data, msg.get()).ok()) return std::nullopt;
  }
  return runtime::Pack(*msg);
}

}  // namespace

rt::Result<std::string> MarshalJSONPB(const ::service::Query& q) {
  OJ out = OJ::object();
  if (q.subqueries_size() > 0) {
    OJ subs = OJ::array();
    for (const google::protobuf::Any& a : q.subqueries()) {
      ::service::ActionOutputQuery action;
      ::service::SourceSingleQuery source;
      // The order of attempts matters only for choosing the name; the plain form is the last
      // resort when neither type unpacks.
      if (runtime::UnpackTo(a, &action).ok()) subs.push_back(Typed(kActionOutput, action));
      else if (runtime::UnpackTo(a, &source).ok()) subs.push_back(Typed(kSource, source));
      else subs.push_back(plainjson::ToPlainJSON(a));
    }
    out["SubQueries"] = std::move(subs);
  }
  // Zero values are left out here and read back as 0 by UnmarshalJSONPB. The operation is written
  // as its number, not its name.
  if (q.operation() != 0) out["Operation"] = static_cast<int32_t>(q.operation());
  if (q.offset() != 0) out["Offset"] = q.offset();
  if (q.limit() != 0) out["Limit"] = q.limit();
  if (q.groupby() != 0) out["groupBy"] = q.groupby();
  return plainjson::GoMarshal(out);
}

// Reads the scalar members into locals first and changes q only once they have all passed. The
// first error found is the one returned, and then q is cleared, so old contents do not survive a
// failed read.
rt::Error UnmarshalJSONPB(std::string_view text, ::service::Query* q) {
  if (!q) return rt::Error::New("json: no query to read into");
  auto j = plainjson::Parse(text);
  rt::Error err;
  if (!j) {
    err = j.error();
  } else if (!j->is_object()) {
    err = rt::Errorf("json: cannot unmarshal {} into a query", Kind(*j));
  }
  // These defaults are also what q receives for members the text does not have, so a read replaces
  // the query and does not merge into it.
  int32_t operation = 0;
  int64_t offset = 0;
  int64_t limit = 0;
  int32_t groupBy = 0;
  const OJ* subs = nullptr;
  if (err.ok()) {
    // subs points into the parsed document, which must therefore stay alive until the loop below
    // is done.
    subs = Member(*j, "SubQueries");
    if (subs && !subs->is_null() && !subs->is_array()) {
      err = rt::Errorf("json: cannot unmarshal {} into query member \"SubQueries\" of type list", Kind(*subs));
    }
  }
  if (err.ok()) err = ReadInt(Member(*j, "Operation"), "Operation", "int32", operation);
  if (err.ok()) err = ReadInt(Member(*j, "Offset"), "Offset", "int64", offset);
  if (err.ok()) err = ReadInt(Member(*j, "Limit"), "Limit", "int64", limit);
  if (err.ok()) err = ReadInt(Member(*j, "groupBy"), "groupBy", "int32", groupBy);
  if (!err.ok()) {
    q->Clear();
    return err;
  }
  q->set_operation(static_cast<::service::OperationType>(operation));
  q->set_offset(offset);
  q->set_limit(limit);
  q->set_groupby(groupBy);
  q->clear_subqueries();
  if (subs && subs->is_array()) {
    for (const OJ& el : *subs) {
      // Skipped elements leave no gap, so positions in the query can differ from those in the
      // text.
      if (auto a = ReadSubQuery(el)) *q->add_subqueries() = std::move(*a);
    }
  }
  return {};
}

// Any operation other than AND is treated as OR. With no results, AND gives true and the others
// give false; otherwise the first deciding value ends the loop, so {true, false} gives false for
// AND and true for OR.
bool ReduceQueryBooleans(const std::vector<bool>& results, ::service::OperationType operation) {
  if (operation == ::service::AND) {
    for (bool r : results) {
      if (!r) return false;
    }
    return true;
  }
  for (bool r : results) {
    if (r) return true;
  }
  return false;
}

}  // namespace tulvo::service
