// The registry of message types, enums and schema files by the names the
// system gives them, and Any packing through it.
//
// Names: a message "pkg.Msg", a nested one "pkg.Outer.Inner"; an enum
// "pkg.Enum", a nested one "pkg.Outer_Inner"; a file by its short name
// ("tree.proto", or the name its registered_name option gives, such as
// "common.proto"). Map entries are not registered. Every schema file built by
// tulvo_proto_library registers itself when it is linked, and so do the
// well-known types; the tables are built once, on first use (or by
// RegisterAllProtos), and are read-only afterwards: any thread may read them.
//
// Files register after the files they import (otherwise in path order); of
// two files with one short name the later one wins. An enum name met twice
// ends the program ("proto: duplicate enum registered: <name>"); a message
// name met twice is reported on stderr and the first one stays.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "rt/error.h"

namespace tulvo::runtime {

// null when no linked schema registered the name.
const google::protobuf::Descriptor* FindMessage(std::string_view name);
const google::protobuf::EnumDescriptor* FindEnum(std::string_view name);
const google::protobuf::FileDescriptor* FindFile(std::string_view shortName);

// The names the registry gives: the full name for a message
// ("service.Query"), "pkg.Outer_Inner" for an enum, the short name for a file.
std::string RegisteredName(const google::protobuf::Descriptor* d);
std::string RegisteredName(const google::protobuf::EnumDescriptor* e);
std::string RegisteredName(const google::protobuf::FileDescriptor* f);

// A new empty message of a registered type; null for an unknown name.
std::unique_ptr<google::protobuf::Message> NewMessage(std::string_view name);

// Links every schema of the build into the program and builds the tables at
// once (so a duplicate enum ends the program at start-up). Defined by the
// library tulvo_proto_all, which a program links to carry every schema.
void RegisterAllProtos();

namespace internal {
// Builds the tables from the files registered so far, if not built yet.
void BuildRegistry();
}  // namespace internal

// ---- Any ----

inline constexpr std::string_view kTypeURLPrefix = "type.googleapis.com/";

// The type URL prefix followed by the message's registered name, and its
// binary form.
google::protobuf::Any Pack(const google::protobuf::Message& m);
void PackTo(const google::protobuf::Message& m, google::protobuf::Any* out);

// The part of the type URL after its last "/".
std::string_view TypeName(const google::protobuf::Any& a);
bool Is(const google::protobuf::Any& a, const google::protobuf::Descriptor* d);
template <class T>
bool Is(const google::protobuf::Any& a) {
  return Is(a, T::descriptor());
}

// Reads the packed message into m, which must be of the packed type:
// otherwise "mismatched message type: got \"<packed>\" want \"<m's>\"". The
// bytes are read by Unmarshal (message.h). On error m is left cleared.
rt::Error UnpackTo(const google::protobuf::Any& a, google::protobuf::Message* m);
// The packed message as a new message of its registered type.
rt::Result<std::unique_ptr<google::protobuf::Message>> UnpackAny(const google::protobuf::Any& a);

}  // namespace tulvo::runtime
