// The canonical protobuf JSON form: our writer in declaration order, the
// library's reader, and the types' own codecs around both.
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "common/proto/plainjson/detail.h"
#include "common/proto/plainjson/plainjson.h"
#include "rt/text.h"

namespace tulvo::plainjson {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using OJ = nlohmann::ordered_json;

// ---- codecs ----

// Registrations swap in a new table; readers load the current one without a
// lock. Old tables stay alive for readers that still hold them.
struct CodecTable {
  // Keyed by descriptor address, so a type of the same name from another pool is a different key
  // and does not find the codec.
  std::unordered_map<const pb::Descriptor*, JSONCodec> codecs;
};

// The lock is for registering only. `tables` owns every table ever published and does not shrink,
// while `current` points at the newest one and is null until the first registration.
struct CodecRegistry {
  std::mutex mu;
  std::vector<std::unique_ptr<const CodecTable>> tables;
  std::atomic<const CodecTable*> current{nullptr};
};

// A static inside the function is built on first use, so a registration made while other globals
// are still being initialised finds it ready.
CodecRegistry& Codecs() {
  static CodecRegistry r;
  return r;
}

// Acquire pairs with the release store in RegisterJSONCodec: whoever sees the new pointer also
// sees the filled map behind it. Callers load the table once and pass it down, so that one read or
// write works with a single table throughout.
const CodecTable* CurrentCodecs() { return Codecs().current.load(std::memory_order_acquire); }

// A null table means that nothing is registered. The pointer returned stays valid after later
// registrations, because a published table is neither changed nor freed while the program runs.
const JSONCodec* CodecFor(const CodecTable* t, const pb::Descriptor* d) {
  if (!t) return nullptr;
  auto it = t->codecs.find(d);
  return it == t->codecs.end() ? nullptr : &it->second;
}

// Keeps the text and drops the status code. The message is copied by pointer and length because
// the library hands out a view.
rt::Error StatusError(const pb::util::Status& st) { return rt::Error::New(std::string(st.message().data(), st.message().size())); }

// Leaves whitespace alone, so the default compact text comes out; ToProtoJSON turns it on where
// the library's text is the final one.
pb::util::JsonPrintOptions PrintOptions(const ProtoJSONOptions& o) {
  pb::util::JsonPrintOptions p;
  p.always_print_primitive_fields = o.emit_unpopulated;
  p.always_print_enums_as_ints = o.enums_as_ints;
  p.preserve_proto_field_names = o.proto_names;
  return p;
}

// True for Any as well, so code that handles Any apart must test for it first, as Message does.
bool IsWellKnown(const pb::Descriptor* d) {
  return d->well_known_type() != pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED;
}

// ---- writing ----

// The mapping's texts for the numbers that are not finite.
void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) out += "\"NaN\"";
  else if (std::isinf(d)) out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  else AppendProtoDouble(out, d);
}

// Appends one record to out_. Message picks the form of a record, Fields and Map walk its members,
// and Value comes back to Message for nested records, which is how codecs apply at depth. After an
// error out_ holds a broken piece of JSON that the caller has to throw away.
class Writer {
 public:
  Writer(const ProtoJSONOptions& o, const CodecTable* codecs, std::string& out) : o_(o), codecs_(codecs), out_(out) {}

  // The order of the tests matters. The codec comes first, so one registered for a well-known type
  // wins over the library's form. Any comes before the general test, which would also accept it
  // and send it to the library.
  rt::Error Message(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    if (const JSONCodec* c = CodecFor(codecs_, d); c && c->marshal) {
      auto text = c->marshal(m);
      if (!text) return text.error();
      // Goes in unchecked: the codec has to return one complete JSON value, or the text around it
      // breaks.
      out_ += *text;
      return {};
    }
    if (d->well_known_type() == pb::Descriptor::WELLKNOWNTYPE_ANY) return Any(m);
    if (IsWellKnown(d)) return WellKnown(m);
    out_ += '{';
    bool first = true;
    if (rt::Error err = Fields(m, first); !err.ok()) return err;
    out_ += '}';
    return {};
  }

 private:
  // `first` belongs to the object being written and is shared by all of its keys, so fields that
  // are skipped leave no stray comma.
  void Key(const FD* f, bool& first) {
    if (!first) out_ += ',';
    first = false;
    detail::AppendJSONString(out_, o_.proto_names ? f->name() : f->json_name());
    out_ += ':';
  }

  // field(i) counts in declaration order, which gives the key order. The caller writes the braces,
  // so that Any can put its own member in front.
  rt::Error Fields(const pb::Message& m, bool& first) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      // Must be tested before is_repeated, since protobuf also counts a map as a repeated field
      // and would write it as a list of entries.
      if (f->is_map()) {
        if (r->FieldSize(m, f) == 0 && !o_.emit_unpopulated) continue;
        Key(f, first);
        if (rt::Error err = Map(m, f); !err.ok()) return err;
      } else if (f->is_repeated()) {
        const int n = r->FieldSize(m, f);
        if (n == 0 && !o_.emit_unpopulated) continue;
        Key(f, first);
        out_ += '[';
        for (int k = 0; k < n; ++k) {
          if (k > 0) out_ += ',';
          if (rt::Error err = Value(m, f, k); !err.ok()) return err;
        }
        out_ += ']';
      } else if (f->has_presence()) {  // records, oneof members, optional scalars
        // An unset field of this kind is left out even with emit_unpopulated: it has no zero value
        // to show, it is absent.
        if (!r->HasField(m, f)) continue;
        Key(f, first);
        if (rt::Error err = Value(m, f, -1); !err.ok()) return err;
      } else if (r->HasField(m, f) || o_.emit_unpopulated) {
        // HasField is false at the zero value for fields without presence, so emit_unpopulated is
        // what brings a 0 or an empty string into the text.
        Key(f, first);
        if (rt::Error err = Value(m, f, -1); !err.ok()) return err;
      }
    }
    return {};
  }

  // i is the element's index in a list, or -1 for a single field. Map values use -1 too, since a
  // map entry is a message with one value field. The caller decides whether the field is written
  // at all.
  rt::Error Value(const pb::Message& m, const FD* f, int i) {
    const pb::Reflection* r = m.GetReflection();
    const bool rep = i >= 0;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: out_ += std::to_string(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f)); break;
      case FD::CPPTYPE_UINT32: out_ += std::to_string(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f)); break;
      case FD::CPPTYPE_INT64:
        // Quoted because many JSON readers hold numbers as doubles, which are exact only up to
        // 2^53.
        out_ += '"';
        out_ += std::to_string(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f));
        out_ += '"';
        break;
      case FD::CPPTYPE_UINT64:
        out_ += '"';
        out_ += std::to_string(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f));
        out_ += '"';
        break;
      case FD::CPPTYPE_DOUBLE: AppendDouble(out_, rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f)); break;
      case FD::CPPTYPE_FLOAT: {
        const float v = rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f);
        // A finite float needs its own printer: 0.1f widened to a double is 0.10000000149011612,
        // while the float printer gives 0.1. The texts for NaN and the infinities are the same for
        // both types.
        if (std::isfinite(v)) AppendProtoFloat(out_, v);
        else AppendDouble(out_, v);
        break;
      }
      case FD::CPPTYPE_BOOL: out_ += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false"; break;
      case FD::CPPTYPE_ENUM: {
        const int v = rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f);
        // The type stands for JSON null, so its number does not matter and neither does
        // enums_as_ints.
        if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
          out_ += "null";
        } else if (const pb::EnumValueDescriptor* ev = o_.enums_as_ints ? nullptr : f->enum_type()->FindValueByNumber(v)) {
          detail::AppendJSONString(out_, ev->name());
        } else {
          // Reached with enums_as_ints, or for a number that the enum does not name, which proto3
          // keeps when it reads newer data.
          out_ += std::to_string(v);
        }
        break;
      }
      case FD::CPPTYPE_STRING: {
        // Reflection may return a reference to this string instead of the stored one, so it has to
        // live as long as s is used.
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, i, &scratch) : r->GetStringReference(m, f, &scratch);
        if (f->type() == FD::TYPE_BYTES) {
          out_ += '"';
          out_ += detail::Base64(s);
          out_ += '"';
        } else {
          detail::AppendJSONString(out_, s);
        }
        break;
      }
      case FD::CPPTYPE_MESSAGE: return Message(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
    }
    return {};
  }

  // Reads the map through reflection as a list of entry messages. Their order follows the hash
  // table and may differ between runs, so the entries are sorted by key text to make the output
  // stable. Number keys are sorted as text too: 10 comes before 9.
  rt::Error Map(const pb::Message& m, const FD* f) {
    const pb::Reflection* r = m.GetReflection();
    const FD* kf = f->message_type()->map_key();
    const FD* vf = f->message_type()->map_value();
    std::vector<std::pair<std::string, const pb::Message*>> entries;
    const int n = r->FieldSize(m, f);
    entries.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const pb::Message& e = r->GetRepeatedMessage(m, f, i);
      // Keeping the address is enough, because m is const here and its entries do not move before
      // they are written.
      entries.emplace_back(detail::MapKey(e, kf), &e);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_ += ',';
      detail::AppendJSONString(out_, entries[i].first);
      out_ += ':';
      if (rt::Error err = Value(*entries[i].second, vf, -1); !err.ok()) return err;
    }
    out_ += '}';
    return {};
  }

  // The packed message's members after "@type"; a well-known type under
  // "value".
  rt::Error Any(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    const std::string url = r->GetString(m, d->FindFieldByNumber(1));
    const std::string value = r->GetString(m, d->FindFieldByNumber(2));
    // An Any with neither type nor value is an empty object; with a value but no type it goes on
    // and fails at the lookup.
    if (url.empty() && value.empty()) {
      out_ += "{}";
      return {};
    }
    // The type name is what follows the last slash: "host/pkg.Type" gives "pkg.Type", and a text
    // without a slash is taken whole.
    const size_t slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    // Only types compiled into the program are in this pool; one built at run time is not found
    // here and gives the error below.
    const pb::Descriptor* packed = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    const pb::Message* proto = packed ? pb::MessageFactory::generated_factory()->GetPrototype(packed) : nullptr;
    if (!proto) return rt::Errorf("protojson: the type of Any {} is not linked in", rt::Quote(url));
    std::unique_ptr<pb::Message> inner(proto->New());
    if (!inner->ParseFromString(value)) return rt::Errorf("protojson: the value of Any {} does not parse", rt::Quote(url));
    out_ += "{\"@type\":";
    detail::AppendJSONString(out_, url);
    // Stands before the codec test because a well-known type goes under "value" whatever writes
    // it. Message still looks for a codec, so one registered for such a type is used.
    if (IsWellKnown(packed)) {
      out_ += ",\"value\":";
      if (rt::Error err = Message(*inner); !err.ok()) return err;
    } else if (const JSONCodec* c = CodecFor(codecs_, packed); c && c->marshal) {
      auto text = c->marshal(*inner);
      if (!text) return text.error();
      // The members have to stand beside "@type" in the same object, so the codec's text is taken
      // apart. A codec that writes a string or a list cannot be packed this way.
      auto obj = Parse(*text);
      if (!obj || !obj->is_object()) return rt::Errorf("protojson: the codec of {} wrote no object", packed->full_name());
      for (auto it = obj->begin(); it != obj->end(); ++it) {
        out_ += ',';
        detail::AppendJSONString(out_, it.key());
        out_ += ':';
        out_ += Dump(it.value());
      }
    } else {
      // False from the start, because "@type" is already written and the next key needs a comma.
      bool first = false;
      if (rt::Error err = Fields(*inner, first); !err.ok()) return err;
    }
    out_ += '}';
    return {};
  }

  // The library's forms of the other well-known types (times, durations,
  // structs, wrappers, masks), with our escaping.
  rt::Error WellKnown(const pb::Message& m) {
    // Goes through text: the library prints it compactly, and parsing and dumping again brings the
    // strings to the escapes used elsewhere. A value the library refuses, such as a time out of
    // range, ends the whole write with its error.
    std::string text;
    if (auto st = pb::util::MessageToJsonString(m, &text, PrintOptions(o_)); !st.ok()) return StatusError(st);
    auto j = Parse(text);
    if (!j) return j.error();
    out_ += Dump(*j);
    return {};
  }

  // Held by reference, as is out_: the caller's options and string must outlive the writer.
  const ProtoJSONOptions& o_;
  const CodecTable* codecs_;
  std::string& out_;
};

// ---- reading ----

rt::Error ReadStock(std::string_view text, pb::Message* m, bool ignoreUnknown) {
  pb::util::JsonParseOptions o;
  o.ignore_unknown_fields = ignoreUnknown;
  auto st = pb::util::JsonStringToMessage(pb::StringPiece(text.data(), text.size()), m, o);
  return st.ok() ? rt::Error{} : StatusError(st);
}

// Whether a codec may apply anywhere inside records of type d: a type with a
// codec, or an Any (its packed type is only known from the data), among the
// types reachable from d. Cached per thread for the table in use.
bool ReachesCodec(const CodecTable* t, const pb::Descriptor* d) {
  // Comparing addresses is enough to spot a new table, because old tables are not freed and their
  // addresses cannot come back for another one. No lock is needed, as each thread fills a cache of
  // its own.
  thread_local const CodecTable* cachedFor = nullptr;
  thread_local std::unordered_map<const pb::Descriptor*, bool> cache;
  if (cachedFor != t) {
    cache.clear();
    cachedFor = t;
  }
  if (auto it = cache.find(d); it != cache.end()) return it->second;
  bool reaches = false;
  std::vector<const pb::Descriptor*> todo{d};
  // Keeps the walk finite for types that contain themselves, directly or through others.
  std::unordered_set<const pb::Descriptor*> seen{d};
  while (!todo.empty() && !reaches) {
    const pb::Descriptor* cur = todo.back();
    todo.pop_back();
    if (CodecFor(t, cur) || cur->well_known_type() == pb::Descriptor::WELLKNOWNTYPE_ANY) {
      reaches = true;
      break;
    }
    for (int i = 0; i < cur->field_count(); ++i) {
      // Null for scalar fields. For a map it is the entry type, whose own fields lead on to the
      // value type in a later round.
      const pb::Descriptor* sub = cur->field(i)->message_type();
      if (sub && seen.insert(sub).second) todo.push_back(sub);
    }
  }
  cache.emplace(d, reaches);
  return reaches;
}

// Accepts both spellings. A key that matches no field gives null and stays in the object, so the
// library decides whether it is an error.
const FD* FieldByKey(const pb::Descriptor* d, const std::string& key) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

// Declared ahead because ReadAny and Read call each other. Both use up j: values are moved out and
// members erased, so the caller must not rely on its content afterwards.
rt::Error Read(OJ& j, pb::Message* m, bool ignoreUnknown, const CodecTable* t);

// An Any whose packed type may have a codec inside: the packed message is
// read on its own and packed again.
rt::Error ReadAny(OJ& j, pb::Message* m, bool ignoreUnknown, const CodecTable* t) {
  auto type = j.is_object() ? j.find("@type") : j.end();
  // Without a usable "@type" there is no type to look for, and the library judges what is left, an
  // empty object or a wrong JSON kind included.
  if (type == j.end() || !type->is_string()) return ReadStock(Dump(j), m, ignoreUnknown);
  const std::string url = type->get<std::string>();
  const size_t slash = url.rfind('/');
  const pb::Descriptor* packed =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName(slash == std::string::npos ? url : url.substr(slash + 1));
  const pb::Message* proto = packed ? pb::MessageFactory::generated_factory()->GetPrototype(packed) : nullptr;
  // Also the way for a type that is not linked in, which leaves the error to the library.
  if (!proto || !ReachesCodec(t, packed)) return ReadStock(Dump(j), m, ignoreUnknown);
  std::unique_ptr<pb::Message> inner(proto->New());
  OJ body;
  if (IsWellKnown(packed)) {
    auto v = j.find("value");
    // A missing "value" is read as null, and it is up to the packed type's reader to take or
    // refuse it.
    body = v == j.end() ? OJ() : std::move(*v);
  } else {
    // Has to go before the rest is read as the packed record, where it would be an unknown key.
    // url is a copy, so it survives this.
    j.erase("@type");
    body = std::move(j);
  }
  if (rt::Error err = Read(body, inner.get(), ignoreUnknown, t); !err.ok()) return err;
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  m->Clear();
  r->SetString(m, d->FindFieldByNumber(1), url);
  r->SetString(m, d->FindFieldByNumber(2), inner->SerializeAsString());
  return {};
}

// Members whose records may meet a codec are taken out and read here; the
// library reads the rest.
rt::Error Read(OJ& j, pb::Message* m, bool ignoreUnknown, const CodecTable* t) {
  const pb::Descriptor* d = m->GetDescriptor();
  if (const JSONCodec* c = CodecFor(t, d); c && c->unmarshal) {
    // The codec gets an empty message, whatever the caller left in it.
    m->Clear();
    return c->unmarshal(Dump(j), m);
  }
  if (d->well_known_type() == pb::Descriptor::WELLKNOWNTYPE_ANY) return ReadAny(j, m, ignoreUnknown, t);
  // Anything that is not an object is left to the library, which knows the types that take other
  // JSON kinds and reports the wrong ones.
  if (!j.is_object() || !ReachesCodec(t, d)) return ReadStock(Dump(j), m, ignoreUnknown);
  std::vector<std::pair<const FD*, OJ>> taken;
  for (auto it = j.begin(); it != j.end();) {
    const FD* f = FieldByKey(d, it.key());
    const pb::Descriptor* sub = f ? f->message_type() : nullptr;
    if (sub && f->is_map()) sub = f->message_type()->map_value()->message_type();
    // A null stays with the library, which treats it as an unset field; taken out, it would create
    // an empty record.
    if (sub && ReachesCodec(t, sub) && !it.value().is_null()) {
      taken.emplace_back(f, std::move(it.value()));
      // ordered_json keeps its members in a vector, so erasing shifts the later ones down. The
      // loop goes on from the returned iterator, without a step of its own, or it would skip a
      // member.
      it = j.erase(it);
    } else {
      ++it;
    }
  }
  // Must run before the taken members are added: JsonStringToMessage replaces what m holds and
  // would wipe them out.
  if (rt::Error err = ReadStock(Dump(j), m, ignoreUnknown); !err.ok()) return err;
  const pb::Reflection* r = m->GetReflection();
  for (auto& [f, v] : taken) {
    if (f->is_map()) {
      if (!v.is_object()) return rt::Errorf("protojson: {} is not an object", f->full_name());
      const FD* kf = f->message_type()->map_key();
      const FD* vf = f->message_type()->map_value();
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Through reflection a map grows like a list of entry messages: add an entry, then set its
        // key from the JSON text and read its value in place.
        pb::Message* e = r->AddMessage(m, f);
        if (rt::Error err = detail::SetMapKey(it.key(), e, kf); !err.ok()) return err;
        if (rt::Error err = Read(it.value(), e->GetReflection()->MutableMessage(e, vf), ignoreUnknown, t); !err.ok()) {
          return err;
        }
      }
    } else if (f->is_repeated()) {
      if (!v.is_array()) return rt::Errorf("protojson: {} is not a list", f->full_name());
      for (OJ& el : v) {
        // The new record is in the list before it is read, so a failure leaves it half filled;
        // FromProtoJSON clears the whole message then.
        if (rt::Error err = Read(el, r->AddMessage(m, f), ignoreUnknown, t); !err.ok()) return err;
      }
    } else if (rt::Error err = Read(v, r->MutableMessage(m, f), ignoreUnknown, t); !err.ok()) {
      return err;
    }
  }
  return {};
}

}  // namespace

// d must be finite. 0.1 survives 15 digits and stays "0.1"; the sum 0.1 + 0.2 prints as "0.3",
// which reads back as another double, so 17 digits give 0.30000000000000004. The longest result
// has 24 characters, so the buffer is large enough.
void AppendProtoDouble(std::string& out, double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*g", DBL_DIG, d);
  if (std::strtod(buf, nullptr) != d) std::snprintf(buf, sizeof buf, "%.*g", DBL_DIG + 2, d);
  out += buf;
}

void AppendProtoFloat(std::string& out, float f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*g", FLT_DIG, static_cast<double>(f));
  // Reads back with strtof, because the text has to match at float precision; as a double, "0.1"
  // would not equal 0.1f. 16777216 prints as 1.67772e+07 with 6 digits, which is 16777200, so it
  // takes the 9-digit form.
  if (std::strtof(buf, nullptr) != f) std::snprintf(buf, sizeof buf, "%.*g", FLT_DIG + 3, static_cast<double>(f));
  out += buf;
}

// Copies the current table, changes the copy and publishes it, so readers never see a map being
// modified. The lock keeps two registrations from copying the same table, where the later store
// would lose the other's codec.
void RegisterJSONCodec(const google::protobuf::Descriptor* type, JSONCodec codec) {
  CodecRegistry& reg = Codecs();
  std::lock_guard lk(reg.mu);
  auto next = std::make_unique<CodecTable>();
  if (const CodecTable* cur = reg.current.load(std::memory_order_relaxed)) *next = *cur;
  next->codecs[type] = std::move(codec);
  // Stored only once the map is complete. Moving the owner into `tables` afterwards does not
  // change the table's address.
  reg.current.store(next.get(), std::memory_order_release);
  reg.tables.push_back(std::move(next));
}

rt::Result<std::string> ToProtoJSON(const google::protobuf::Message& m, const ProtoJSONOptions& opts) {
  // The JSON library, the codecs and allocation may throw; here that becomes an error result,
  // which keeps the promise that nothing throws.
  try {
    std::string out;
    if (!opts.declaration_order) {
      pb::util::JsonPrintOptions o = PrintOptions(opts);
      o.add_whitespace = opts.pretty;
      if (auto st = pb::util::MessageToJsonString(m, &out, o); !st.ok()) return rt::Unexpected(StatusError(st));
      return out;
    }
    if (rt::Error err = Writer(opts, CurrentCodecs(), out).Message(m); !err.ok()) return rt::Unexpected(err);
    if (!opts.pretty) return out;
    // Indenting is done by parsing the compact text again. The ordered JSON type keeps the keys in
    // the order they were written, which a sorting one would not.
    auto j = Parse(out);
    if (!j) return rt::Unexpected(j.error());
    return Dump(*j, 2);
  } catch (const std::exception& e) {
    return rt::Unexpected(rt::Error::New(e.what()));
  }
}

rt::Error FromProtoJSON(std::string_view text, google::protobuf::Message* m, bool ignore_unknown_fields) {
  if (!m) return rt::Error::New("protojson: no message to read into");
  rt::Error err;
  try {
    m->Clear();
    const CodecTable* t = CurrentCodecs();
    // With no codec in reach the text goes straight to the library and is not parsed twice. The
    // null test also covers records with an Any, for which ReachesCodec says yes even when nothing
    // is registered.
    if (!t || !ReachesCodec(t, m->GetDescriptor())) {
      err = ReadStock(text, m, ignore_unknown_fields);
    } else if (auto j = Parse(text); !j) {
      err = j.error();
    } else {
      err = Read(*j, m, ignore_unknown_fields, t);
    }
  } catch (const std::exception& e) {
    err = rt::Error::New(e.what());
  }
  // Covers the exception path as well, so a half-read record does not get out.
  if (!err.ok()) m->Clear();
  return err;
}

}  // namespace tulvo::plainjson
