/*
 * Builds the name tables once, answers lookups from them, and packs and unpacks Any records. Build
 * collects the well-known paths and those that FileRegistration left in internal::Files(), turns
 * them into descriptors, puts imports before importers and lets AddFile fill a Tables. The Find
 * functions read it through Get, so a file registered after the first lookup is not seen.
 * UnpackAny goes from the type URL to a name, from the name to an empty message, and then through
 * Unmarshal.
 */
#include "common/proto/runtime/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>

#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registration.h"
#include "rt/text.h"
#include "tulvo/schema.pb.h"

namespace tulvo::runtime {
namespace {

namespace pb = google::protobuf;

// The well-known types are registered with libprotobuf, not by our build.
constexpr const char* kWellKnownFiles[] = {
    "google/protobuf/any.proto",       "google/protobuf/duration.proto", "google/protobuf/empty.proto",
    "google/protobuf/field_mask.proto", "google/protobuf/struct.proto",   "google/protobuf/timestamp.proto",
    "google/protobuf/wrappers.proto",
};

struct Tables {
  std::unordered_map<std::string, const pb::Descriptor*> messages;
  std::unordered_map<std::string, const pb::EnumDescriptor*> enums;
  std::unordered_map<std::string, const pb::FileDescriptor*> files;
};

// Nested names are flattened, so enums the pool tells apart can still clash here: Kind inside
// message Outer and a top-level Outer_Kind both become "pkg.Outer_Kind".
void AddEnum(Tables& t, const pb::EnumDescriptor* e) {
  std::string name = RegisteredName(e);
  if (!t.enums.emplace(name, e).second) {
    fmt::print(stderr, "proto: duplicate enum registered: {}\n", name);
    std::fflush(stderr);
    std::abort();
  }
}

void AddMessage(Tables& t, const pb::Descriptor* d) {
  if (d->options().map_entry()) return;
  if (!t.messages.emplace(d->full_name(), d).second) {
    fmt::print(stderr, "proto: duplicate proto type registered: {}\n", d->full_name());
  }
  for (int i = 0; i < d->nested_type_count(); ++i) AddMessage(t, d->nested_type(i));
}

// Walks the nested messages for their enums alone, so that AddFile can enter a file's enums before
// its messages.
void AddNestedEnums(Tables& t, const pb::Descriptor* d) {
  if (d->options().map_entry()) return;
  for (int i = 0; i < d->enum_type_count(); ++i) AddEnum(t, d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); ++i) AddNestedEnums(t, d->nested_type(i));
}

void AddFile(Tables& t, const pb::FileDescriptor* f) {
  for (int i = 0; i < f->enum_type_count(); ++i) AddEnum(t, f->enum_type(i));
  for (int i = 0; i < f->message_type_count(); ++i) AddNestedEnums(t, f->message_type(i));
  for (int i = 0; i < f->message_type_count(); ++i) AddMessage(t, f->message_type(i));
  t.files[RegisteredName(f)] = f;  // a later file of the same name replaces it
}

// Dependencies first, so that a file importing another registers after it.
void Visit(const pb::FileDescriptor* f, const std::set<const pb::FileDescriptor*>& known,
           std::set<const pb::FileDescriptor*>& done, std::vector<const pb::FileDescriptor*>& order) {
  // Marking on entry means a file reached through several imports is added once. If a imports b,
  // visiting a appends b, then a, and the later visit to b returns here.
  if (!done.insert(f).second) return;
  for (int i = 0; i < f->dependency_count(); ++i) {
    if (known.count(f->dependency(i))) Visit(f->dependency(i), known, done, order);
  }
  order.push_back(f);
}

Tables Build() {
  std::vector<std::string> paths(std::begin(kWellKnownFiles), std::end(kWellKnownFiles));
  {
    internal::RegisteredFiles& reg = internal::Files();
    // FileRegistration appends under the same mutex; copying the paths lets the rest run without
    // it.
    std::lock_guard lk(reg.mu);
    for (std::string_view p : reg.paths) paths.emplace_back(p);
  }
  // Static-initialisation order across source files is not fixed; sorting keeps it out of the
  // result. It must also come before unique, which drops only equal neighbours.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<const pb::FileDescriptor*> files;
  for (const std::string& p : paths) {
    // A path the pool cannot find, such as a well-known file that is not linked, is passed over.
    if (const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(p)) files.push_back(f);
  }
  const std::set<const pb::FileDescriptor*> known(files.begin(), files.end());
  std::set<const pb::FileDescriptor*> done;
  std::vector<const pb::FileDescriptor*> order;
  for (const pb::FileDescriptor* f : files) Visit(f, known, done, order);
  Tables t;
  for (const pb::FileDescriptor* f : order) AddFile(t, f);
  return t;
}

const Tables& Get() {
  // The language runs this initialiser once, while other threads wait for it. Nothing under Build
  // may call Get, since entering it again during initialisation is undefined.
  static const Tables tables = Build();
  return tables;
}

template <class Map>
auto Find(const Map& m, std::string_view name) -> typename Map::mapped_type {
  auto it = m.find(std::string(name));
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

void internal::BuildRegistry() { (void)Get(); }  // only the side effect of building

const pb::Descriptor* FindMessage(std::string_view name) { return Find(Get().messages, name); }
const pb::EnumDescriptor* FindEnum(std::string_view name) { return Find(Get().enums, name); }
const pb::FileDescriptor* FindFile(std::string_view shortName) { return Find(Get().files, shortName); }

std::string RegisteredName(const pb::Descriptor* d) { return d->full_name(); }

// Climbs outwards, putting each containing message in front: Kind in Holder.Nested of package
// runtimetest grows to Nested_Kind, then Holder_Nested_Kind, and ends as
// runtimetest.Holder_Nested_Kind.
std::string RegisteredName(const pb::EnumDescriptor* e) {
  std::string local = e->name();
  for (const pb::Descriptor* c = e->containing_type(); c; c = c->containing_type()) local = c->name() + "_" + local;
  const std::string& pkg = e->file()->package();
  return pkg.empty() ? local : pkg + "." + local;
}

std::string RegisteredName(const pb::FileDescriptor* f) {
  const std::string& own = f->options().GetExtension(tulvo::schema::registered_name);
  if (!own.empty()) return own;
  const std::string& path = f->name();
  // "service/service.proto" gives "service.proto"; a path without a slash is kept whole.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::unique_ptr<pb::Message> NewMessage(std::string_view name) {
  const pb::Descriptor* d = FindMessage(name);
  if (!d) return nullptr;
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  return proto ? std::unique_ptr<pb::Message>(proto->New()) : nullptr;
}

// ---- Any ----

void PackTo(const pb::Message& m, pb::Any* out) {
  out->set_type_url(std::string(kTypeURLPrefix) + RegisteredName(m.GetDescriptor()));
  m.SerializeToString(out->mutable_value());
}

pb::Any Pack(const pb::Message& m) {
  pb::Any a;
  PackTo(m, &a);
  return a;
}

// The result points into the type URL of a, so it holds only while a lives unchanged. Without a
// slash the whole URL is the name.
std::string_view TypeName(const pb::Any& a) {
  std::string_view url = a.type_url();
  const size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

bool Is(const pb::Any& a, const pb::Descriptor* d) { return TypeName(a) == d->full_name(); }

rt::Error UnpackTo(const pb::Any& a, pb::Message* m) {
  if (!m) return rt::Error::New("proto: no message to unpack into");
  const std::string want = RegisteredName(m->GetDescriptor());
  if (TypeName(a) != want) {
    // Cleared here too, because this path returns before Unmarshal, which does the clearing
    // otherwise.
    m->Clear();
    return rt::Errorf("mismatched message type: got {} want {}", rt::Quote(TypeName(a)), rt::Quote(want));
  }
  return Unmarshal(a.value(), m);
}

// When the bytes do not parse, m is destroyed on return, and the caller gets only the error.
rt::Result<std::unique_ptr<pb::Message>> UnpackAny(const pb::Any& a) {
  std::unique_ptr<pb::Message> m = NewMessage(TypeName(a));
  if (!m) return rt::Unexpected(rt::Errorf("any: message type {} is not registered", rt::Quote(TypeName(a))));
  if (rt::Error err = Unmarshal(a.value(), m.get()); !err.ok()) return rt::Unexpected(err);
  return m;
}

}  // namespace tulvo::runtime
