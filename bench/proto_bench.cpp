// The message runtime against protoc's own code, per tree.Node (as the
// snapshots, journals and RPCs carry it): the strict binary reader against
// ParseFromString, the compact text against ShortDebugString, the canonical
// JSON writer against MessageToJsonString. Each figure is the time of one
// message.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "tree/tree.pb.h"

namespace {

::tree::Node SampleNode() {
  ::tree::Node n;
  n.set_uuid("5f0c9f7e-3c2b-4d1a-9a8e-2f1b6c7d8e9f");
  n.set_path("personal/admin/Documents/Reports/2023/quarterly-report-final.pdf");
  n.set_type(::tree::LEAF);
  n.set_size(1843216);
  n.set_mtime(1700000000);
  n.set_mode(0644);
  n.set_etag("d41d8cd98f00b204e9800998ecf8427e");
  auto& meta = *n.mutable_metastore();
  meta["name"] = "\"quarterly-report-final.pdf\"";
  meta["mime"] = "\"application/pdf\"";
  meta["dovra:workspaces"] = "[\"personal\"]";
  return n;
}

void BM_ParseFromString(benchmark::State& state) {
  const std::string bytes = SampleNode().SerializeAsString();
  ::tree::Node n;
  for (auto _ : state) benchmark::DoNotOptimize(n.ParseFromString(bytes));
}
BENCHMARK(BM_ParseFromString);

void BM_Unmarshal(benchmark::State& state) {
  const std::string bytes = SampleNode().SerializeAsString();
  ::tree::Node n;
  for (auto _ : state) {
    tulvo::rt::Error err = tulvo::runtime::Unmarshal(bytes, &n);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_Unmarshal);

void BM_ShortDebugString(benchmark::State& state) {
  const ::tree::Node n = SampleNode();
  for (auto _ : state) benchmark::DoNotOptimize(n.ShortDebugString());
}
BENCHMARK(BM_ShortDebugString);

void BM_String(benchmark::State& state) {
  const ::tree::Node n = SampleNode();
  for (auto _ : state) benchmark::DoNotOptimize(tulvo::runtime::String(n));
}
BENCHMARK(BM_String);

void BM_MessageToJsonString(benchmark::State& state) {
  const ::tree::Node n = SampleNode();
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(google::protobuf::util::MessageToJsonString(n, &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MessageToJsonString);

void BM_ToProtoJSON(benchmark::State& state) {
  const ::tree::Node n = SampleNode();
  for (auto _ : state) benchmark::DoNotOptimize(tulvo::plainjson::ToProtoJSON(n));
}
BENCHMARK(BM_ToProtoJSON);

}  // namespace

BENCHMARK_MAIN();
