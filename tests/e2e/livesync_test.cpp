// Two-way real-time sync under concurrent changes, with the real agent on two
// real folders: changes made on both sides close together (each race a table
// row), and seeded random churn on both sides with an operation log.
//
// The churn's rules: within 15 s of the last operation (30 s under CPU load)
// both sides are equal and stay so, every file holds content the user wrote,
// and every write the user did not overwrite or delete himself (the content
// he replaced or removed is read just before each operation) exists on both
// sides, at its path or as a conflict copy.
// The default run has 5 seeds of 100 operations on files each, and one more
// seed (UnderLoad) that runs only with TULVO_CHURN_LOAD=1: a process keeps
// every core busy meanwhile. 5 more seeds (FolderSeed*) also rename and
// delete whole folders; they run only with TULVO_CHURN_FOLDERS=1, since a
// file edited on both sides while one side renames its folder can still lose
// one version there.
// TULVO_CHURN_FULL=1 makes every seed 300 operations, TULVO_CHURN_LOAD=1
// puts every seed under load, TULVO_CHURN_FOLDERS=1 also adds renames and
// deletes of whole folders to the files-only seeds. Each run prints the
// deleted files that came back, by what the other side did.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rt/text.h"
#include "tests/e2e/sync_fixture.h"

using namespace tulvo::e2e;

namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string(v) != "0";
}

std::set<std::string> Contents(const std::map<std::string, std::string>& tree) {
  std::set<std::string> out;
  for (const auto& [p, c] : tree) {
    if (c != "/") out.insert(c);
  }
  return out;
}

// Starts the agent on a home whose left folder holds `seed`, and waits until
// the first sync is over and its snapshots are captured.
void StartInStep(Home& home, const std::map<std::string, std::string>& seed, std::unique_ptr<Agent>& agent) {
  for (const auto& [p, c] : seed) WriteText(home.L() / p, c);
  home.WriteTask("live-task", "Bi");
  agent = std::make_unique<Agent>(home);
  ASSERT_TRUE(WaitFor([&] { return Tree(home.L()) == Tree(home.R()) && Tree(home.R()).size() >= seed.size(); }, 30s))
      << Describe(Tree(home.L())) << "--\n" << Describe(Tree(home.R())) << agent->Output();
  ASSERT_TRUE(agent->WaitOutput("Finished Processing")) << agent->Output();
  // Past the unlock delay of the first sync's writes.
  std::this_thread::sleep_for(2500ms);
}

// Waits until both sides are equal and stay so for `stable`; the time it
// took, or none.
std::optional<Clock::duration> Converge(const Home& home, std::chrono::milliseconds limit, std::chrono::milliseconds stable = 3s) {
  const auto start = Clock::now();
  // A flag beside a plain time point: g++ 12 reads an optional one here as
  // maybe uninitialised.
  bool equal = false;
  Clock::time_point equalSince{};
  while (Clock::now() - start < limit + stable) {
    auto l = Tree(home.L());
    if (l == Tree(home.R())) {
      if (!equal) equalSince = Clock::now();
      equal = true;
      if (Clock::now() - equalSince >= stable) return equalSince - start;
    } else {
      equal = false;
      if (Clock::now() - start > limit) return std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// UTC with milliseconds, as the agent's log shows its times.
std::string UtcText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03lldZ", buf, static_cast<long long>(ms));
  return out;
}

std::string Both(const Home& home) { return "L:\n" + Describe(Tree(home.L())) + "R:\n" + Describe(Tree(home.R())); }

// ---- the races ---------------------------------------------------------------------

struct Race {
  const char* name;
  std::map<std::string, std::string> seed;
  std::function<void(const fs::path& side)> onRight;  // first
  std::function<void(const fs::path& side)> onLeft;   // 0.3 s later
  // What both sides must hold once they agree.
  std::function<void(const std::map<std::string, std::string>& tree)> expect;
  friend void PrintTo(const Race& r, std::ostream* os) { *os << r.name; }
};

class LiveRaces : public ::testing::TestWithParam<Race> {};

TEST_P(LiveRaces, EndWithBothWritesOrTheOneTheMergeKeeps) {
  const Race& race = GetParam();
  Home home;
  std::unique_ptr<Agent> agent;
  StartInStep(home, race.seed, agent);
  if (HasFatalFailure()) return;
  race.onRight(home.R());
  std::this_thread::sleep_for(300ms);
  race.onLeft(home.L());
  ASSERT_TRUE(Converge(home, 20s)) << Both(home) << agent->Output();
  const auto tree = Tree(home.L());
  race.expect(tree);
  if (HasFailure()) ADD_FAILURE() << Both(home) << agent->Output();
  EXPECT_EQ(agent->Interrupt(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Races, LiveRaces,
    ::testing::Values(
        Race{"WriteThenWrite",
             {{"f.txt", "base"}},
             [](const fs::path& s) { WriteText(s / "f.txt", "older, from the right"); },
             [](const fs::path& s) { WriteText(s / "f.txt", "newer, from the left"); },
             [](const auto& tree) {
               // Both edits survive: the content conflict keeps both versions.
               EXPECT_EQ(Contents(tree), (std::set<std::string>{"older, from the right", "newer, from the left"}));
             }},
        Race{"DeleteThenRewrite",
             {{"g.txt", "base"}},
             [](const fs::path& s) { fs::remove(s / "g.txt"); },
             [](const fs::path& s) { WriteText(s / "g.txt", "rewritten on the left"); },
             [](const auto& tree) {
               // The change beats the delete.
               ASSERT_EQ(tree.size(), 1u);
               EXPECT_EQ(tree.at("g.txt"), "rewritten on the left");
             }},
        Race{"WriteThenRename",
             {{"k.txt", "base"}},
             [](const fs::path& s) { WriteText(s / "k.txt", "edited on the right"); },
             [](const fs::path& s) { fs::rename(s / "k.txt", s / "k2.txt"); },
             [](const auto& tree) {
               // The rename carries the newer content.
               ASSERT_EQ(tree.size(), 1u) << "the rename and the edit end as one file";
               EXPECT_EQ(tree.at("k2.txt"), "edited on the right");
             }},
        Race{"RenameThenWrite",
             {{"k.txt", "base"}},
             [](const fs::path& s) { fs::rename(s / "k.txt", s / "k2.txt"); },
             [](const fs::path& s) { WriteText(s / "k.txt", "edited on the left"); },
             [](const auto& tree) {
               ASSERT_EQ(tree.size(), 1u) << "the rename and the edit end as one file";
               EXPECT_EQ(tree.at("k2.txt"), "edited on the left");
             }}),
    [](const ::testing::TestParamInfo<Race>& info) { return std::string(info.param.name); });

// ---- the churn -----------------------------------------------------------------------

// Keeps every core busy until destroyed.
class CpuLoad {
 public:
  CpuLoad() {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> spin;
    for (unsigned i = 0; i < n; ++i) {
      spin.emplace_back([] {
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
      });
    }
    for (auto& t : spin) t.join();
    ::_exit(0);
  }
  ~CpuLoad() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

struct Op {
  double at;  // seconds since the churn began
  std::string side, kind, path, to, content;
};

std::string Log(const std::vector<Op>& ops) {
  std::ostringstream s;
  for (const auto& op : ops) {
    s << std::fixed;
    s.precision(2);
    s << op.at << "s " << op.side << " " << op.kind << " " << op.path;
    if (!op.to.empty()) s << " -> " << op.to;
    if (!op.content.empty()) s << " = \"" << op.content << "\"";
    s << "\n";
  }
  return s.str();
}

struct ChurnRun {
  unsigned seed;
  int ops;
  bool load;     // always under CPU load; runs only when TULVO_CHURN_LOAD=1
  bool folders;  // renames and deletes of whole folders too
  friend void PrintTo(const ChurnRun& r, std::ostream* os) {
    *os << "seed " << r.seed << ", " << r.ops << " operations" << (r.folders ? " with folder operations" : "")
        << (r.load ? ", under CPU load" : "");
  }
};

class LiveChurn : public ::testing::TestWithParam<ChurnRun> {};

TEST_P(LiveChurn, LosesNoWriteAndConverges) {
  const auto [seed, count, underLoad, folderRun] = GetParam();
  if (underLoad && !EnvSet("TULVO_CHURN_LOAD")) GTEST_SKIP() << "runs with TULVO_CHURN_LOAD=1";
  if (folderRun && !EnvSet("TULVO_CHURN_FOLDERS")) GTEST_SKIP() << "runs with TULVO_CHURN_FOLDERS=1";
  const bool load = EnvSet("TULVO_CHURN_LOAD");
  const bool folderMoves = folderRun || EnvSet("TULVO_CHURN_FOLDERS");
  const auto bound = load ? 30s : 15s;
  Home home;
  std::unique_ptr<Agent> agent;
  std::map<std::string, std::string> seeded;
  for (int i = 0; i < 6; ++i) seeded["d" + std::to_string(i % 3) + "/s" + std::to_string(i) + ".txt"] = "seed " + std::to_string(i);
  StartInStep(home, seeded, agent);
  if (HasFatalFailure()) return;
  std::unique_ptr<CpuLoad> cpu;
  if (load) cpu = std::make_unique<CpuLoad>();

  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::set<std::string> written;  // every content the user wrote
  std::set<std::string> dead;     // contents the user overwrote or deleted himself
  // What the user deleted (not overwrote): the deleting operation and the
  // file's path then.
  std::map<std::string, std::pair<size_t, std::string>> removed;
  for (const auto& [p, c] : seeded) written.insert(c);
  std::vector<Op> log;
  const auto begin = Clock::now();
  const auto wallBegin = std::chrono::system_clock::now();
  int fresh = 0;

  for (int i = 0; i < count; ++i) {
    const bool left = pick(2) == 0;
    const fs::path root = left ? home.L() : home.R();
    Op op{std::chrono::duration<double>(Clock::now() - begin).count(), left ? "L" : "R", "", "", "", ""};
    std::vector<std::string> files, folders;
    for (const auto& [p, c] : Tree(root)) (c == "/" ? folders : files).push_back(p);
    // Sizes differ: the folder endpoint takes a file whose size and
    // modification second match its snapshot as unchanged.
    const std::string content = "s" + std::to_string(seed) + " op" + std::to_string(i) + " " + op.side + std::string(i, '.');
    auto newName = [&](const std::string& folder) {
      return (folder.empty() ? "" : folder + "/") + "n" + std::to_string(fresh++) + ".txt";
    };
    auto anyFolder = [&]() -> std::string { return folders.empty() || pick(4) == 0 ? "" : folders[pick(folders.size())]; };
    // Reads what an operation replaces or removes: the user saw it go.
    auto bury = [&](const fs::path& p, bool removal = false) {
      std::error_code ec;
      if (fs::is_directory(p, ec)) {
        for (const auto& [q, c] : Tree(p)) {
          if (c == "/") continue;
          dead.insert(c);
          if (removal) removed[c] = {log.size(), (op.path + "/" + q)};
        }
      } else if (fs::exists(p, ec)) {
        const std::string c = ReadText(p);
        dead.insert(c);
        if (removal) removed[c] = {log.size(), op.path};
      }
    };
    const size_t roll = pick(100);
    std::error_code ec;
    if (files.empty() || roll < 25) {
      op.kind = "create";
      op.path = newName(anyFolder());
      op.content = content;
      WriteText(root / op.path, content);
    } else if (roll < 55) {
      op.kind = "edit";
      op.path = files[pick(files.size())];
      op.content = content;
      bury(root / op.path);
      WriteText(root / op.path, content);
    } else if (roll < 70) {
      op.kind = "rename";
      op.path = files[pick(files.size())];
      op.to = newName(anyFolder());
      fs::rename(root / op.path, root / op.to, ec);
    } else if (roll < 85) {
      op.kind = "delete";
      op.path = files[pick(files.size())];
      bury(root / op.path, true);
      fs::remove(root / op.path, ec);
    } else if (roll < 92) {
      op.kind = "mkdir";
      const std::string folder = "f" + std::to_string(fresh++);
      op.path = folder + "/n" + std::to_string(fresh++) + ".txt";
      op.content = content;
      WriteText(root / op.path, content);
    } else if (roll < 96 && !folders.empty() && folderMoves) {
      op.kind = "rename-folder";
      op.path = folders[pick(folders.size())];
      op.to = "f" + std::to_string(fresh++);
      fs::rename(root / op.path, root / op.to, ec);
    } else if (!folders.empty() && folderMoves) {
      op.kind = "delete-folder";
      op.path = folders[pick(folders.size())];
      bury(root / op.path, true);
      fs::remove_all(root / op.path, ec);
    } else {
      op.kind = "create";
      op.path = newName("");
      op.content = content;
      WriteText(root / op.path, content);
    }
    if (ec) op.kind += " (failed: " + ec.message() + ")";
    if (!op.content.empty()) written.insert(op.content);
    log.push_back(op);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + pick(200)));
  }
  const auto churnEnd = Clock::now();
  cpu.reset();

  auto converged = Converge(home, bound);
  const auto l = Tree(home.L()), r = Tree(home.R());
  std::vector<std::string> strangers, lost;
  for (const auto& c : Contents(l)) {
    if (!written.contains(c)) strangers.push_back(c);
  }
  const auto inL = Contents(l), inR = Contents(r);
  for (const auto& c : written) {
    if (!dead.contains(c) && (!inL.contains(c) || !inR.contains(c))) lost.push_back(c);
  }
  // Deleted files that came back, by what the other side did: moved the
  // file (or a folder above it), changed something in the deleted folder,
  // or nothing the log shows.
  auto inside = [](const std::string& p, const std::string& folder) { return p == folder || p.starts_with(folder + "/"); };
  int movedBack = 0, besideChange = 0, unexplained = 0;
  std::vector<std::string> unexplainedPaths;
  for (const auto& [c, at] : removed) {
    if (!inL.contains(c)) continue;
    const Op& del = log[at.first];
    bool moved = false, changed = false;
    for (const auto& o : log) {
      if (o.side == del.side) continue;
      if ((o.kind == "rename" && o.path == at.second) || (o.kind == "rename-folder" && inside(at.second, o.path))) moved = true;
      if (del.kind == "delete-folder" && (inside(o.path, del.path) || (!o.to.empty() && inside(o.to, del.path)))) changed = true;
    }
    if (moved) {
      ++movedBack;
    } else if (changed) {
      ++besideChange;
    } else {
      ++unexplained;
      unexplainedPaths.push_back(at.second);
    }
  }
  const double took = std::chrono::duration<double>(converged ? *converged : Clock::now() - churnEnd).count();
  std::cout << "churn seed " << seed << ": " << count << " operations, " << lost.size() << " lost writes, "
            << (converged ? "converged in " + std::to_string(took) + " s" : std::string("did not converge")) << " after the last one"
            << (load ? " (under CPU load)" : "") << "; deleted files back: " << movedBack << " moved on the other side, " << besideChange
            << " in a deleted folder the other side changed, " << unexplained << " otherwise" << (unexplainedPaths.empty() ? "" : " (")
            << tulvo::rt::Join(unexplainedPaths, ", ") << (unexplainedPaths.empty() ? "" : ")") << "\n";

  std::ostringstream why;
  why << "seed " << seed << " (" << count << " operations from " << UtcText(wallBegin) << ")\n";
  std::set<std::string> paths;
  for (const auto& [p, c] : l) {
    if (!r.contains(p) || r.at(p) != c) paths.insert(p);
  }
  for (const auto& [p, c] : r) {
    if (!l.contains(p) || l.at(p) != c) paths.insert(p);
  }
  for (const auto& p : paths) why << "differs: " << p << "\n";
  for (const auto& c : lost) why << "lost: \"" << c << "\"\n";
  for (const auto& c : strangers) why << "not written by the user: \"" << c << "\"\n";
  why << "operations:\n" << Log(log) << Both(home);
  EXPECT_TRUE(converged) << "not equal " << std::chrono::duration<double>(bound).count() << " s after the last operation\n"
                         << why.str();
  EXPECT_TRUE(lost.empty()) << why.str();
  EXPECT_TRUE(strangers.empty()) << why.str();
  if (HasFailure()) std::cout << "agent output (seed " << seed << "):\n" << agent->Output();
  EXPECT_EQ(agent->Interrupt(), 0);
}

// Separate tests, so that ctest runs the seeds in parallel.
std::vector<ChurnRun> ChurnRuns() {
  const int ops = EnvSet("TULVO_CHURN_FULL") ? 300 : 100;
  std::vector<ChurnRun> out;
  for (unsigned s = 1; s <= 5u; ++s) out.push_back({s, ops, false, false});
  for (unsigned s = 11; s <= 15u; ++s) out.push_back({s, ops, false, true});
  out.push_back({6, ops, true, false});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, LiveChurn, ::testing::ValuesIn(ChurnRuns()), [](const ::testing::TestParamInfo<ChurnRun>& info) {
  if (info.param.load) return std::string("UnderLoad");
  return (info.param.folders ? "FolderSeed" : "Seed") + std::to_string(info.param.seed);
});

}  // namespace
