/*
 * Validates a message by walking its fields through reflection and stops at the first error. A
 * message's custom rule runs before its fields, which follow in the order of declaration, and
 * nested messages are entered recursively. As an error travels back up, each level puts its field
 * name in front of the path, so the final text names the route from the outermost message. Schemas
 * opt in per file, and the limits come from field options.
 */
#include "common/proto/runtime/validate.h"

#include "common/proto/plainjson/plainjson.h"
#include "rt/text.h"
#include "tulvo/schema.pb.h"

namespace tulvo::runtime {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

rt::Error Make(FieldError fe) {
  // Text and reason are copied out first, because the last line moves fe away.
  std::string text = fe.Text();
  rt::Error reason = fe.Reason;
  return rt::Error::WithPayload(std::move(text), std::move(fe), std::move(reason));
}

rt::Error LengthRule(const std::string& value, int32_t limit) {
  // The limit is exclusive and counts bytes: with 5, a value of 4 bytes passes and one of 5 fails.
  // Visit passes only positive limits, so the cast cannot wrap.
  if (value.size() < static_cast<size_t>(limit)) return {};
  return rt::Errorf("value '{}' must length be less than '{}'", value, limit);
}

rt::Error Visit(const pb::Message& m, const Rules& rules) {
  const pb::Descriptor* d = m.GetDescriptor();
  if (auto it = rules.find(d->full_name()); it != rules.end() && it->second) {
    if (rt::Error err = it->second(m); !err.ok()) return err;
  }
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->is_map()) continue;
    // This type covers bytes fields as well as strings.
    if (f->cpp_type() == FD::CPPTYPE_STRING) {
      const int32_t limit = f->options().GetExtension(tulvo::schema::max_len_bytes);
      if (limit <= 0) continue;
      std::string scratch;
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(m, f); ++k) {
          rt::Error err = LengthRule(r->GetRepeatedStringReference(m, f, k, &scratch), limit);
          if (!err.ok()) return NewFieldError(plainjson::GoCamelCase(f->name()), err);
        }
      } else if (rt::Error err = LengthRule(r->GetStringReference(m, f, &scratch), limit); !err.ok()) {
        return NewFieldError(plainjson::GoCamelCase(f->name()), err);
      }
      continue;
    }
    if (f->cpp_type() != FD::CPPTYPE_MESSAGE || !HasValidate(f->message_type())) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(m, f); ++k) {
        // The error names the field but not the element's index.
        if (rt::Error err = Visit(r->GetRepeatedMessage(m, f, k), rules); !err.ok()) {
          return NewFieldError(plainjson::GoCamelCase(f->name()), err);
        }
      }
    } else if (r->HasField(m, f)) {  // also: the set member of a oneof
      if (rt::Error err = Visit(r->GetMessage(m, f), rules); !err.ok()) {
        return NewFieldError(plainjson::GoCamelCase(f->name()), err);
      }
    }
  }
  return {};
}

}  // namespace

std::string FieldError::Text() const { return "invalid field " + rt::Join(Path, ".") + ": " + Reason.Message(); }

rt::Error NewFieldError(std::string_view field, const rt::Error& nested) {
  if (nested.ok()) return {};
  if (const FieldError* inner = AsFieldError(nested)) {
    FieldError fe = *inner;
    // An inner path of Name under the field Item becomes "invalid field Item.Name: ", with the
    // innermost reason kept.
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

bool HasValidate(const pb::Descriptor* d) { return d->file()->options().GetExtension(tulvo::schema::validate); }

rt::Error Validate(const pb::Message& m) {
  static const Rules kNone;
  return ValidateWith(m, kNone);
}

rt::Error ValidateWith(const pb::Message& m, const Rules& rules) {
  // The outermost message's file decides too: without the option, not even a custom rule for it
  // runs.
  if (!HasValidate(m.GetDescriptor())) return {};
  return Visit(m, rules);
}

}  // namespace tulvo::runtime
