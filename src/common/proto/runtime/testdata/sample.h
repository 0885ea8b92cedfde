// A runtimetest.Holder with every kind of field set (no NaN, so that it
// equals itself), for the tests of the message forms. Header-only, with no
// runtime code: the JSON forms' tests sit below the runtime.
#pragma once

#include <cmath>
#include <string>

#include <google/protobuf/timestamp.pb.h>

#include "runtimetest/probe.pb.h"
#include "service/service.pb.h"

namespace tulvo::testutil {

// Fills the Any by hand from the descriptor's full name and the serialized bytes, replacing what
// it held. It is a snapshot: later changes to the message do not reach it.
inline void PackInto(const google::protobuf::Message& m, google::protobuf::Any* a) {
  a->set_type_url("type.googleapis.com/" + m.GetDescriptor()->full_name());
  a->set_value(m.SerializeAsString());
}

// Map entries are inserted out of key order, as with 10, -1 and 9, where sorting as numbers and as
// text also differ.
inline ::runtimetest::Holder SampleHolder() {
  ::runtimetest::Holder h;
  ::runtimetest::Scalars* s = h.mutable_one();
  s->set_label("<l\xc3\xa9>\n\"q\"\t\\\x01'");
  s->set_i32(-7);
  // This is -(2^53 + 1), which a double cannot hold, so a form that passes through one would
  // change it.
  s->set_i64(-9007199254740993);
  s->set_u32(4000000000u);
  // The largest 64-bit unsigned value, beyond the range of int64.
  s->set_u64(18446744073709551615ull);
  s->set_s32(-3);
  s->set_f64(5);
  s->set_sf32(-6);
  s->set_d(0.1);
  s->set_f(0.1f);
  s->set_b(true);
  // The length is given because the first byte is zero, where a plain C string would end.
  s->set_raw(std::string("\0\x01\xff'", 4));
  s->set_color(::runtimetest::BLUE);
  s->add_numbers(1);
  s->add_numbers(-2);
  s->add_words("w");
  s->add_colors(::runtimetest::GREEN);
  s->add_colors(static_cast<::runtimetest::Color>(9));
  s->set_maybe(0);
  s->set_snake_case_name("x");
  h.add_many()->set_i32(1);
  h.add_many();
  h.add_many()->set_d(1e21);
  h.add_many()->set_d(-INFINITY);
  (*h.mutable_byname())["b"].set_label("B");
  (*h.mutable_byname())["a"].set_label("A");
  (*h.mutable_bynumber())[10] = "ten";
  (*h.mutable_bynumber())[-1] = "minus";
  (*h.mutable_bynumber())[9] = "nine";
  (*h.mutable_byflag())[true] = 1;
  (*h.mutable_byflag())[false] = 0;
  h.set_counted(0);
  ::service::Query q;
  q.set_limit(3);
  ::service::StopEvent stop;
  stop.set_servicename("s");
  PackInto(stop, q.add_subqueries());
  // Packed only after its own subquery is in place, since packing serializes it at once.
  PackInto(q, h.mutable_packed());
  google::protobuf::Timestamp t;
  t.set_seconds(1700000000);
  PackInto(t, h.add_packedlist());
  PackInto(*s, h.add_packedlist());
  h.mutable_when()->set_seconds(1);
  // 20000000 nanoseconds are 0.02 seconds, so the fraction has a leading zero.
  h.mutable_when()->set_nanos(20000000);
  h.mutable_howlong()->set_seconds(3);
  (*h.mutable_extra()->mutable_fields())["k"].set_string_value("<v>");
  h.mutable_anything()->mutable_list_value()->add_values()->set_bool_value(true);
  h.mutable_wrapped()->set_value(5);
  h.mutable_mask()->add_paths("one.snake_case_name");
  h.mutable_query()->set_limit(2);
  h.mutable_deep()->set_label("abc");
  h.mutable_deep()->set_kind(::runtimetest::Holder::Nested::SOME);
  h.mutable_logged()->set_msg("m");
  return h;
}

}  // namespace tulvo::testutil
