// What a schema's tests compare a generated message type with.
#pragma once

#include <string>

#include <google/protobuf/descriptor.h>

namespace tulvo::testutil {

// "Name: Field=number ..." in declaration order, with the json_name after a
// slash where it differs from the protocol name.
inline std::string FieldSignature(const google::protobuf::Descriptor* d) {
  std::string s = d->name() + ":";
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    s += " " + f->name() + "=" + std::to_string(f->number());
    if (f->json_name() != f->name()) s += "/" + f->json_name();
  }
  return s;
}

// "pkg.Enum: NAME=number ..." in declaration order.
inline std::string EnumSignature(const google::protobuf::EnumDescriptor* e) {
  std::string s = e->full_name() + ":";
  for (int i = 0; i < e->value_count(); ++i) s += " " + e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
  return s;
}

}  // namespace tulvo::testutil
