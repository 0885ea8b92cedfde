// What every generated message and enum of the system offers beyond protoc's
// own code: the compact text form, the strict binary reader, the compressed
// descriptor with the index path, and zero-value reads of absent records.
// JSON forms are in common/proto/plainjson, validation in validate.h, the
// registry and Any in registry.h, client stubs in stub.h.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include "rt/error.h"

namespace tulvo::runtime {

// The compact text format on one line, fields in declaration order (protoc's
// own printer uses field-number order): `Name: value` pairs separated by
// spaces, nested records as `Name { ... }`, zero scalars, absent records and
// empty lists left out, enums by name (a number without a name as its
// digits), map entries in key order as `Name { key: k value: v }`, an Any
// whose type is registered as `[type.googleapis.com/pkg.T] { ... }`. Text is
// quoted with C escapes; valid UTF-8 stays as it is, other bytes of a string
// (and every byte of a bytes field above 0x7e) are octal escapes. Fields
// the schema does not know are not printed. The stock text parser reads it
// back.
std::string String(const google::protobuf::Message& m);

// An enum value's name, or its decimal number when the enum has no name for
// it ("-1", "9").
std::string EnumString(const google::protobuf::EnumDescriptor* e, int number);
template <class E>
  requires std::is_enum_v<E> && google::protobuf::is_proto_enum<E>::value
std::string String(E value) {
  return EnumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// Parses the binary form into m (cleared first). Fields the schema does not
// know are dropped, at any depth. A known field sent with the wrong wire type
// is refused (protoc's parser would keep it as an unknown field): a member
// of a oneof with "proto: internal error: bad wiretype for oneof", any other
// field with "proto: cannot parse invalid wire-format data: field <name> has
// the wrong wire type". Bytes that do not parse give "proto: cannot parse
// invalid wire-format data for <type>". On error m is left cleared.
rt::Error Unmarshal(std::string_view data, google::protobuf::Message* m);

// The gzip-compressed FileDescriptorProto of a type's schema file (with its
// JSON names), made once per file and kept for the life of the program, and
// the path that locates the type in it: [i] for the i-th top-level message
// (or enum: those are counted apart), the containing messages' indexes first
// for a nested one.
struct DescriptorPath {
  std::string_view gzipped;
  std::vector<int> path;
};
DescriptorPath Descriptor(const google::protobuf::Descriptor* d);
inline DescriptorPath Descriptor(const google::protobuf::Message& m) { return Descriptor(m.GetDescriptor()); }
DescriptorPath EnumDescriptor(const google::protobuf::EnumDescriptor* e);
// The compressed descriptor of a file.
std::string_view GzippedFileDescriptor(const google::protobuf::FileDescriptor* f);

// A record read through a pointer that may be null: the record, else the
// type's default instance, whose fields all read as zero values (nested
// records read through their getters are default instances already).
template <class T>
const T& OrDefault(const T* p) {
  return p ? *p : T::default_instance();
}

}  // namespace tulvo::runtime
