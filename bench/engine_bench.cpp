// Throughput of the sync engine over in-memory endpoints (the endpoint kit):
// loading two trees and diffing them into a one-way patch, or merging them
// into a two-way patch (up to 1,000,000 nodes), and applying a creation patch
// with the processor.
//
// Trees: folders in an 8-ary hierarchy, each holding up to 19 files, n nodes
// in all (n/20 folders). The right side is an identical copy, a copy with 1%
// of the files changed and 1% missing, or empty.
//
// BM_ApplyCreationPatch times the processor alone (its default settings:
// target filtering and validation included) on the patch that creates the
// whole tree on an empty data endpoint: n/20 folder creations and the file
// transfers, content read from the source and written to the target.
//
// Counters:
//   nodes/s          nodes of the left tree per second of wall time
//   ops              operations of the resulting patch
//   peak_B_per_node  peak RSS growth during one run, divided by n
//   kept_B_per_node  RSS still held by the result (both trees, the lists and
//                    the patch) once the run is over, divided by n
//   heap_B_per_node  heap bytes in use by that result (malloc's own count,
//                    without the pages freed but not yet returned), over n
// Memory is measured on one run before the timed ones, after returning freed
// memory to the system; the peak uses the kernel's resettable high-water
// mark (/proc/self/clear_refs), so figures are per run, not per process.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sync/merger/bidir.h"
#include "common/sync/merger/diff.h"
#include "common/sync/merger/patch.h"
#include "common/sync/proc/processor.h"
#include "tests/fakes/endpointkit/kit.h"

namespace tulvo {
namespace {

enum Variant : int { Identical = 0, OnePercentChanged = 1, Empty = 2 };

// ---- memory ---------------------------------------------------------------------

struct Mem {
  int64_t rssKiB = 0;
  int64_t hwmKiB = 0;
};

Mem ReadMem() {
  Mem m;
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") f >> m.rssKiB;
    if (key == "VmHWM:") f >> m.hwmKiB;
    std::string rest;
    std::getline(f, rest);
  }
  return m;
}

// Resets the peak RSS to the current RSS (Linux 4.0 and later).
bool ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

struct MemFigures {
  double peakPerNode = 0;
  double keptPerNode = 0;
  double heapPerNode = 0;
};

int64_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

template <class F>
MemFigures Measure(int64_t nodes, F&& run) {
  malloc_trim(0);
  const Mem before = ReadMem();
  const int64_t heapBefore = HeapInUse();
  const bool reset = ResetPeak();
  auto held = run();
  const Mem after = ReadMem();
  const int64_t heapAfter = HeapInUse();
  MemFigures m;
  m.peakPerNode = reset ? static_cast<double>(after.hwmKiB - before.rssKiB) * 1024.0 / static_cast<double>(nodes) : -1;
  m.keptPerNode = static_cast<double>(after.rssKiB - before.rssKiB) * 1024.0 / static_cast<double>(nodes);
  m.heapPerNode = static_cast<double>(heapAfter - heapBefore) / static_cast<double>(nodes);
  benchmark::DoNotOptimize(held);
  return m;
}

void SetCounters(benchmark::State& state, int64_t n, int64_t ops, const MemFigures& mem) {
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(n * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["peak_B_per_node"] = mem.peakPerNode;
  state.counters["kept_B_per_node"] = mem.keptPerNode;
  state.counters["heap_B_per_node"] = mem.heapPerNode;
}

// One measured run of run() (its result held while memory is read), then
// the timed ones; run returns a record with the patch.
template <class Run>
void TimeRuns(benchmark::State& state, int64_t n, Run&& run) {
  int64_t ops = 0;
  const MemFigures mem = Measure(n, [&] {
    auto r = run();
    ops = r.patch->Size();
    return r;
  });
  for (auto _ : state) {
    auto r = run();
    benchmark::DoNotOptimize(r.patch);
  }
  SetCounters(state, n, ops, mem);
}

// ---- trees ----------------------------------------------------------------------

constexpr int64_t kFilesPerFolder = 19;
constexpr int64_t kFanOut = 8;

// Fills ep with n nodes. With changes, every 100th file has other content
// and every 100th file (another one) is left out.
// A bench on a half-built tree measures nothing: stop at the first failure.
void Must(const rt::Error& err) {
  if (err.ok()) return;
  fmt::print(stderr, "cannot build the bench tree: {}\n", err.Message());
  std::exit(1);
}

// Uuids in the form the real endpoints give (the same on both sides for the
// same path, as after a first sync).
std::string BenchUuid(char kind, int64_t i) { return fmt::format("{:08x}-0000-4000-8{:03x}-{:012x}", i >> 16, kind, i); }

void FillTree(kit::KitEndpoint& ep, int64_t n, bool changes) {
  std::vector<std::string> folders;
  int64_t count = 0, file = 0;
  for (int64_t i = 0; count < n; ++i) {
    std::string path = i == 0 ? "d0" : folders[(i - 1) / kFanOut] + "/d" + std::to_string(i);
    Must(ep.Mkdir(path, BenchUuid('d', i)));
    folders.push_back(path);
    ++count;
    for (int64_t j = 0; j < kFilesPerFolder && count < n; ++j, ++count, ++file) {
      if (changes && file % 100 == 50) continue;
      std::string content = fmt::format("content of file {} in {}", j, path);
      if (changes && file % 100 == 0) content += " (changed)";
      const std::string fp = fmt::format("{}/f{}.txt", path, j);
      Must(ep.PutFile(fp, std::move(content), {.mtime = 1700000000, .uuid = BenchUuid('f', file)}));
    }
  }
}

std::shared_ptr<kit::KitEndpoint> Tree(int64_t n, Variant v) {
  static std::map<std::pair<int64_t, int>, std::shared_ptr<kit::KitEndpoint>> cache;
  auto& ep = cache[{n, v}];
  if (!ep) {
    ep = kit::New({.uri = fmt::format("kit://bench-{}-{}", n, static_cast<int>(v))});
    if (v != Empty) FillTree(*ep, n, v == OnePercentChanged);
  }
  return ep;
}

// ---- the diff -------------------------------------------------------------------

struct DiffRun {
  merger::TreeDiffPtr diff;
  merger::PatchPtr patch;
};

DiffRun LoadDiffAndPatch(const std::shared_ptr<kit::KitEndpoint>& left, const std::shared_ptr<kit::KitEndpoint>& right) {
  DiffRun r;
  r.diff = merger::newTreeDiff(rt::Context(), left, right);
  if (auto err = r.diff->Compute("/"); !err.ok()) {
    fmt::print(stderr, "diff failed: {}\n", err.Message());
    std::abort();
  }
  r.patch = merger::NewPatch(left, right);
  if (auto err = r.diff->ToUnidirectionalPatch(model::DirectionRight, r.patch); !err.ok()) {
    fmt::print(stderr, "patch failed: {}\n", err.Message());
    std::abort();
  }
  return r;
}

void BM_LoadAndDiff(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto variant = static_cast<Variant>(state.range(1));
  auto left = Tree(n, Identical);
  auto right = Tree(n, variant);
  TimeRuns(state, n, [&] { return LoadDiffAndPatch(left, right); });
  static const char* names[] = {"identical", "1% changed", "right empty"};
  state.SetLabel(names[variant]);
}

BENCHMARK(BM_LoadAndDiff)
    ->ArgNames({"nodes", "right"})
    ->ArgsProduct({{10000, 100000}, {Identical, OnePercentChanged, Empty}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- the two-way merge -------------------------------------------------------------

struct MergeRun {
  merger::TreeDiffPtr diff;
  merger::BidirectionalPatchPtr patch;
};

MergeRun LoadDiffAndMerge(const std::shared_ptr<kit::KitEndpoint>& left, const std::shared_ptr<kit::KitEndpoint>& right) {
  MergeRun r;
  r.diff = merger::newTreeDiff(rt::Context(), left, right);
  if (auto err = r.diff->Compute("/"); !err.ok()) {
    fmt::print(stderr, "diff failed: {}\n", err.Message());
    std::abort();
  }
  r.patch = merger::NewBidirectionalPatch(rt::Context(), left, right);
  if (auto err = r.diff->ToBidirectionalPatch(left, right, r.patch); !err.ok()) {
    fmt::print(stderr, "merge failed: {}\n", err.Message());
    std::abort();
  }
  return r;
}

// Both trees loaded, diffed and merged into one two-way patch: the changed
// files keep both versions, the missing ones are created on the side that
// lacks them. kept_B_per_node is what the diff (both trees) and the patch
// hold per node of one side.
void BM_LoadDiffAndMerge(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto left = Tree(n, Identical);
  auto right = Tree(n, OnePercentChanged);
  TimeRuns(state, n, [&] { return LoadDiffAndMerge(left, right); });
  state.SetLabel("1% changed, 1% missing on the right");
}

BENCHMARK(BM_LoadDiffAndMerge)
    ->ArgName("nodes")
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- the processor ----------------------------------------------------------------

struct Prepared {
  std::shared_ptr<kit::KitEndpoint> target;
  merger::PatchPtr patch;
};

Prepared CreationPatch(const std::shared_ptr<kit::KitEndpoint>& source) {
  Prepared p;
  p.target = kit::New({.uri = "kit://bench-target"});
  p.patch = LoadDiffAndPatch(source, p.target).patch;
  return p;
}

void Apply(const Prepared& p, int64_t n) {
  auto processor = proc::NewProcessor(rt::Context());
  processor.Silent = true;
  processor.Process(p.patch, nullptr);
  if (auto errs = p.patch->HasErrors(); errs.has || static_cast<int64_t>(p.target->List().size()) != n) {
    fmt::print(stderr, "apply failed: {} errors, {} nodes on the target\n", errs.errs.size(), p.target->List().size());
    std::abort();
  }
}

void BM_ApplyCreationPatch(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto source = Tree(n, Identical);

  int64_t ops = 0;
  MemFigures mem;
  {
    Prepared p = CreationPatch(source);
    ops = p.patch->Size();
    mem = Measure(n, [&] {
      Apply(p, n);
      return 0;
    });
  }

  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Prepared> p = CreationPatch(source);
    state.ResumeTiming();
    Apply(*p, n);
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
  }
  SetCounters(state, n, ops, mem);
}

BENCHMARK(BM_ApplyCreationPatch)->ArgName("nodes")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tulvo

int main(int argc, char** argv) {
  // Engine log lines would drown the figures.
  tulvo::log::GetSettings().LogLevel = tulvo::log::Level::Error;
  tulvo::log::Init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
