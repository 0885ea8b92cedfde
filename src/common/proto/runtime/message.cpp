/*
 * Turns protobuf messages into one line of text, parses binary input under stricter rules than the
 * library's, and hands out compressed file descriptors with the index path to a type. String walks
 * a message by reflection, with AppendFields choosing what to print and the value code calling it
 * again for nested messages. Unmarshal parses first, then has CheckUnknown search the result at
 * every depth, and empties the message if either step fails. Descriptor and EnumDescriptor share
 * one mutex-guarded cache of compressed files, the only state kept between calls.
 */
#include "common/proto/runtime/message.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <zlib.h>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/registry.h"
#include "rt/text.h"

namespace tulvo::runtime {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// ---- text ----

// The C escapes of the text format: \n \r \t \" \' \\, other bytes outside
// printable ASCII as three octal digits, except that a string's valid UTF-8
// stays as it is.
void AppendQuoted(std::string& out, std::string_view s, bool bytes) {
  // One invalid byte switches the whole string to escapes for its high bytes. A valid "é" (0xC3
  // 0xA9) stays as it is in a string field and becomes \303\251 in a bytes field.
  const bool keepUtf8 = !bytes && rt::ValidUTF8(s);
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '"': out += "\\\""; continue;
      case '\'': out += "\\'"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if ((c >= 0x20 && c < 0x7f) || (c >= 0x80 && keepUtf8)) {
      out += ch;
    } else {
      out += '\\';
      // 0xff gives 3, 7, 7. There are always three digits, so a digit that follows in the text
      // cannot be read as part of the escape: 0x01 and then '2' becomes \0012.
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += '"';
}

// protoc's numbers, and its texts for those that are not finite.
void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) out += "nan";
  else if (std::isinf(d)) out += d > 0 ? "inf" : "-inf";
  else plainjson::AppendProtoDouble(out, d);
}

void AppendFields(std::string& out, const pb::Message& m);

// i is the index into a repeated field, or -1 for a singular one. It must match the field, since
// protobuf's reflection aborts when a getter of the wrong kind is called.
void AppendValue(std::string& out, const pb::Message& m, const FD* f, int i) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = i >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: out += std::to_string(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f)); return;
    case FD::CPPTYPE_INT64: out += std::to_string(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)); return;
    case FD::CPPTYPE_UINT32: out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f)); return;
    case FD::CPPTYPE_UINT64: out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)); return;
    case FD::CPPTYPE_DOUBLE: return AppendDouble(out, rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f));
    case FD::CPPTYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f);
      // Floats have their own formatter because 0.1f widened to double would print as
      // 0.10000000149011612.
      if (std::isfinite(v)) return plainjson::AppendProtoFloat(out, v);
      return AppendDouble(out, v);
    }
    case FD::CPPTYPE_BOOL: out += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false"; return;
    case FD::CPPTYPE_ENUM:
      out += EnumString(f->enum_type(), rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f));
      return;
    case FD::CPPTYPE_STRING: {
      // GetStringReference may place the value in scratch, so scratch has to outlive the use of s.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, i, &scratch) : r->GetStringReference(m, f, &scratch);
      return AppendQuoted(out, s, f->type() == FD::TYPE_BYTES);
    }
    case FD::CPPTYPE_MESSAGE: {
      out += "{ ";
      AppendFields(out, rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
      out += '}';
      return;
    }
  }
}

void AppendField(std::string& out, const pb::Message& m, const FD* f, int i) {
  out += f->name();
  out += f->cpp_type() == FD::CPPTYPE_MESSAGE ? " " : ": ";
  AppendValue(out, m, f, i);
  // Each field ends in one space, which separates it from the next field or from the closing
  // brace; String cuts off the last one.
  out += ' ';
}

// Map entries in the order of their keys.
void AppendMap(std::string& out, const pb::Message& m, const FD* f) {
  const pb::Reflection* r = m.GetReflection();
  const int n = r->FieldSize(m, f);
  const FD* kf = f->message_type()->map_key();
  std::vector<const pb::Message*> entries;
  entries.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) entries.push_back(&r->GetRepeatedMessage(m, f, i));
  // Integer keys compare as numbers, so 9 comes before 10, unlike the text order in our JSON.
  // Protobuf allows no map key types beyond these, so default is not reached.
  auto less = [kf](const pb::Message* a, const pb::Message* b) {
    const pb::Reflection* ra = a->GetReflection();
    switch (kf->cpp_type()) {
      case FD::CPPTYPE_INT32: return ra->GetInt32(*a, kf) < ra->GetInt32(*b, kf);
      case FD::CPPTYPE_INT64: return ra->GetInt64(*a, kf) < ra->GetInt64(*b, kf);
      case FD::CPPTYPE_UINT32: return ra->GetUInt32(*a, kf) < ra->GetUInt32(*b, kf);
      case FD::CPPTYPE_UINT64: return ra->GetUInt64(*a, kf) < ra->GetUInt64(*b, kf);
      case FD::CPPTYPE_BOOL: return ra->GetBool(*a, kf) < ra->GetBool(*b, kf);
      case FD::CPPTYPE_STRING: {
        std::string sa, sb;
        return ra->GetStringReference(*a, kf, &sa) < ra->GetStringReference(*b, kf, &sb);
      }
      default: return false;
    }
  };
  std::stable_sort(entries.begin(), entries.end(), less);
  for (const pb::Message* e : entries) {
    out += f->name();
    out += " { ";
    AppendFields(out, *e);
    out += "} ";
  }
}

// An Any of a registered type shows the packed message.
bool AppendExpandedAny(std::string& out, const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  const FD* urlField = d->FindFieldByNumber(1);
  const FD* valueField = d->FindFieldByNumber(2);
  if (!urlField || !valueField) return false;
  const std::string url = r->GetString(m, urlField);
  const size_t slash = url.rfind('/');
  if (url.empty() || slash == std::string::npos) return false;
  std::unique_ptr<pb::Message> inner = NewMessage(std::string_view(url).substr(slash + 1));
  // Nothing has been written to out when this fails, so AppendFields can fall back to printing the
  // raw fields.
  if (!inner || !inner->ParseFromString(r->GetString(m, valueField))) return false;
  out += '[';
  out += url;
  out += "] { ";
  AppendFields(out, *inner);
  out += "} ";
  return true;
}

void AppendFields(std::string& out, const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  if (d->well_known_type() == pb::Descriptor::WELLKNOWNTYPE_ANY && AppendExpandedAny(out, m)) return;
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->is_map()) {
      if (r->FieldSize(m, f) > 0) AppendMap(out, m, f);
    } else if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int k = 0; k < n; ++k) AppendField(out, m, f, k);
    } else if (r->HasField(m, f)) {
      // HasField is false for a plain proto3 scalar at its default, so zeros and empty strings are
      // left out unless the field tracks presence.
      AppendField(out, m, f, -1);
    }
  }
}

// ---- binary ----

constexpr char kOneofWireType[] = "proto: internal error: bad wiretype for oneof";

// Refuses known fields among the unknown ones (they came with the wrong wire
// type) and notes whether any unknown field is left to drop, at any depth.
rt::Error CheckUnknown(const pb::Message& m, bool& unknown) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  const pb::UnknownFieldSet& set = r->GetUnknownFields(m);
  if (!set.empty()) {
    unknown = true;
    for (int i = 0; i < set.field_count(); ++i) {
      // The parser files a known number with an unexpected wire type under the unknown fields: a
      // string field sent as a varint ends up here. Numbers the type does not declare are passed
      // over.
      const FD* f = d->FindFieldByNumber(set.field(i).number());
      if (!f) continue;
      // The "real" form leaves out the hidden oneof that protobuf makes for each proto3 optional
      // field, so those get the message below.
      if (f->real_containing_oneof()) return rt::Error::New(kOneofWireType);
      return rt::Errorf("proto: cannot parse invalid wire-format data: field {} has the wrong wire type", f->full_name());
    }
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->cpp_type() != FD::CPPTYPE_MESSAGE) continue;
    if (f->is_map()) {
      // Entries keep no unknown fields of their own; message values may.
      const FD* vf = f->message_type()->map_value();
      if (vf->cpp_type() != FD::CPPTYPE_MESSAGE) continue;
      for (int k = 0; k < r->FieldSize(m, f); ++k) {
        const pb::Message& e = r->GetRepeatedMessage(m, f, k);
        if (rt::Error err = CheckUnknown(e.GetReflection()->GetMessage(e, vf), unknown); !err.ok()) return err;
      }
    } else if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int k = 0; k < n; ++k) {
        if (rt::Error err = CheckUnknown(r->GetRepeatedMessage(m, f, k), unknown); !err.ok()) return err;
      }
    } else if (r->HasField(m, f)) {
      if (rt::Error err = CheckUnknown(r->GetMessage(m, f), unknown); !err.ok()) return err;
    }
  }
  return {};
}

// ---- descriptors ----

std::string Gzip(const std::string& in) {
  z_stream z{};
  // 15 + 16: a gzip stream (header and trailer) rather than raw zlib.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // Sized for the worst case after init, when zlib knows the format, so that a single deflate call
  // with Z_FINISH can complete.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) std::abort();  // the bound above always suffices
  return out;
}

// mu guards files. Entries are never erased, and an unordered_map does not move its elements on
// rehash, so views into the strings stay valid as the cache grows.
struct GzippedFiles {
  std::mutex mu;
  std::unordered_map<const pb::FileDescriptor*, std::string> files;
};

// Collected from the inside out, then reversed: the message with index 1 inside top-level message
// 2 gives 1, 2 and then {2, 1}. A null d gives an empty path.
std::vector<int> MessagePath(const pb::Descriptor* d) {
  std::vector<int> path;
  for (; d; d = d->containing_type()) path.push_back(d->index());
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

std::string String(const pb::Message& m) {
  std::string out;
  AppendFields(out, m);
  if (!out.empty()) out.pop_back();  // the space after the last field
  return out;
}

std::string EnumString(const pb::EnumDescriptor* e, int number) {
  if (const pb::EnumValueDescriptor* v = e ? e->FindValueByNumber(number) : nullptr) return v->name();
  return std::to_string(number);
}

rt::Error Unmarshal(std::string_view data, pb::Message* m) {
  if (!m) return rt::Error::New("proto: no message to parse into");
  // ParseFromArray takes an int length, so longer input is refused before the cast could wrap. A
  // failed parse may leave some fields set, hence the Clear.
  if (data.size() > static_cast<size_t>(INT_MAX) || !m->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    m->Clear();
    return rt::Errorf("proto: cannot parse invalid wire-format data for {}", m->GetDescriptor()->full_name());
  }
  bool unknown = false;
  // This has to come before DiscardUnknownFields, which would remove the very fields that show a
  // wrong wire type.
  if (rt::Error err = CheckUnknown(*m, unknown); !err.ok()) {
    m->Clear();
    return err;
  }
  if (unknown) m->DiscardUnknownFields();
  return {};
}

std::string_view GzippedFileDescriptor(const pb::FileDescriptor* f) {
  static GzippedFiles* cache = new GzippedFiles;  // lives as long as the views it hands out
  // Held through the compression as well, so two callers asking for the same file do not compress
  // it twice.
  std::lock_guard lk(cache->mu);
  auto it = cache->files.find(f);
  if (it == cache->files.end()) {
    pb::FileDescriptorProto proto;
    f->CopyTo(&proto);
    // CopyTo leaves JSON names out; without this call json_name would be empty for readers.
    f->CopyJsonNameTo(&proto);
    std::string bytes;
    proto.SerializeToString(&bytes);
    it = cache->files.emplace(f, Gzip(bytes)).first;
  }
  return it->second;
}

DescriptorPath Descriptor(const pb::Descriptor* d) { return {GzippedFileDescriptor(d->file()), MessagePath(d)}; }

DescriptorPath EnumDescriptor(const pb::EnumDescriptor* e) {
  // For a top-level enum containing_type() is null and the path is its index alone, such as {0};
  // the first enum in the third message gives {2, 0}.
  std::vector<int> path = MessagePath(e->containing_type());
  path.push_back(e->index());
  return {GzippedFileDescriptor(e->file()), std::move(path)};
}

}  // namespace tulvo::runtime
