/*
 * Walks a protobuf message by reflection and stops at the first rule that fails. Visit runs the
 * rule registered under a message's full type name, then descends into its message fields. On the
 * way back up, NewFieldError puts one field name at a time in front of the path, so the error
 * names the whole route from the root.
 */
#include "common/proto/tree/validate.h"

#include <google/protobuf/descriptor.h>

#include "rt/text.h"

namespace tulvo::tree {
namespace {

namespace pb = google::protobuf;

// Text and Reason are copied out before fe is moved away into the payload.
rt::Error Make(FieldError fe) {
  std::string text = fe.Text();
  rt::Error reason = fe.Reason;
  return rt::Error::WithPayload(std::move(text), std::move(fe), std::move(reason));
}

rt::Error Visit(const pb::Message& m, const Rules& rules) {
  const pb::Descriptor* d = m.GetDescriptor();
  if (auto it = rules.find(d->full_name()); it != rules.end() && it->second) {
    if (auto err = it->second(m)) return err;
  }
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_map()) {
      const pb::FieldDescriptor* vf = f->message_type()->map_value();
      if (vf->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      for (int k = 0; k < r->FieldSize(m, f); ++k) {
        const pb::Message& e = r->GetRepeatedMessage(m, f, k);
        // Reflection presents a map as repeated entry messages, so the value is fetched from each
        // entry; the path gets the field's name without the key.
        if (auto err = Visit(e.GetReflection()->GetMessage(e, vf), rules)) return NewFieldError(f->name(), err);
      }
    } else if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(m, f); ++k) {
        if (auto err = Visit(r->GetRepeatedMessage(m, f, k), rules)) return NewFieldError(f->name(), err);
      }
    } else if (r->HasField(m, f)) {  // also: the set member of a oneof
      if (auto err = Visit(r->GetMessage(m, f), rules)) return NewFieldError(f->name(), err);
    }
  }
  return {};
}

}  // namespace

std::string FieldError::Text() const {
  return "invalid field " + rt::Join(Path, ".") + ": " + Reason.Message();
}

// A failure in field B of a message held by field A first gets the path {B}, then {A, B}, and
// reads "invalid field A.B: ...". A nested success stays a success.
rt::Error NewFieldError(std::string_view field, const rt::Error& nested) {
  if (!nested) return {};
  if (const FieldError* inner = AsFieldError(nested)) {
    FieldError fe = *inner;
    fe.Path.insert(fe.Path.begin(), std::string(field));
    return Make(std::move(fe));
  }
  return Make(FieldError{{std::string(field)}, nested});
}

const FieldError* AsFieldError(const rt::Error& e) {
  const FieldError* top = e.As<FieldError>();
  // As<> also finds payloads of wrapped causes; only e's own counts.
  if (!top || top == e.Unwrap().As<FieldError>()) return nullptr;
  return top;
}

rt::Error Validate(const google::protobuf::Message& m) {
  static const Rules kNone;
  return Visit(m, kNone);
}

rt::Error ValidateWith(const google::protobuf::Message& m, const Rules& rules) { return Visit(m, rules); }

}  // namespace tulvo::tree
