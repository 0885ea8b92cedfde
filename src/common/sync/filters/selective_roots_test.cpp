/*
 * Checks the root filter first as plain functions, then as a running stage. Ev and Move build
 * events with recognisable marker values, so the tables can tell which fields filter() rewrote and
 * which it left alone. The pipe test uses unbuffered channels and reads through RecvOrTimeout, so
 * a stalled filter shows up as a failure instead of a hang.
 */
#include "common/sync/filters/selective_roots.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rt/select.h"
#include "rt/sync.h"

namespace tulvo::filters {
namespace {

using namespace std::chrono_literals;

model::NodePtr Node(const std::string& path, const std::string& etag, ::tree::NodeType type = ::tree::LEAF) {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(path);
  n->set_etag(etag);
  n->set_type(type);
  return n;
}

model::EventInfo Ev(const std::string& type, const std::string& path) {
  model::EventInfo e;
  e.Type = type;
  e.Path = path;
  // The values below match no default, so a field that filter() overwrote or reset shows up. "own"
  // also differs from the two ETags that Move gives its ends.
  e.Etag = "own";
  e.Folder = true;
  e.Size = 12;
  return e;
}

model::EventInfo Move(const std::string& from, const std::string& to) {
  model::EventInfo e = Ev(model::EventSureMove, to);
  e.MoveSource = Node(from, "src-etag");
  e.MoveTarget = Node(to, "dst-etag");
  return e;
}

TEST(SelectiveRootsFilter, RootsAndInsideTest) {
  // "//" and "" are both empty once their slashes are cut, so two of the four inputs remain as
  // roots.
  auto f = NewSelectiveRootsFilter({"/docs", "photos/2020", "//", ""});
  EXPECT_EQ(f->Roots(), (std::vector<std::string>{"docs", "photos/2020"}));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/docs/a.txt", false}, {"docs/a.txt", false}, {"docs", true},          {"docs/", false},
      {"docsX/a", true},      {"photos/2020/b.jpg", false}, {"photos/2021/b", true}, {"photos", true},
      {"other/docs/a", true},
  };
  for (const auto& [path, outside] : cases) EXPECT_EQ(f->isOutside(path), outside) << path;
  EXPECT_TRUE(NewSelectiveRootsFilter({})->isOutside("anything/at/all"));
}

TEST(SelectiveRootsFilter, EventRules) {
  auto f = NewSelectiveRootsFilter({"docs"});
  // Both paths lie inside the root, so only the missing end can cause the drop.
  auto noTarget = Move("docs/x", "docs/y");
  noTarget.MoveTarget = nullptr;
  struct Case {
    std::string name;
    model::EventInfo in;
    bool kept;
    std::string type, path, etag;
  };
  const std::vector<Case> cases = {
      {"created inside", Ev(model::EventCreate, "docs/a"), true, model::EventCreate, "docs/a", "own"},
      {"removed inside", Ev(model::EventRemove, "docs/a"), true, model::EventRemove, "docs/a", "own"},
      {"renamed inside", Ev(model::EventRename, "docs/a"), true, model::EventRename, "docs/a", "own"},
      {"created outside", Ev(model::EventCreate, "other/a"), false, "", "", ""},
      {"unknown type inside", Ev("ObjectTouched", "docs/a"), false, "", "", ""},
      {"moved into the roots", Move("other/x", "docs/x"), true, model::EventCreate, "docs/x", "dst-etag"},
      {"moved out of the roots", Move("docs/x", "other/x"), true, model::EventRemove, "docs/x", "src-etag"},
      {"moved inside", Move("docs/x", "docs/y"), true, model::EventSureMove, "docs/y", "own"},
      {"moved outside", Move("other/x", "other/y"), false, "", "", ""},
      {"move without target", noTarget, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // filter() edits its argument, so it gets a copy and c.in stays available for the comparisons
    // below.
    model::EventInfo ev = c.in;
    ASSERT_EQ(f->filter(ev), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(ev.Type, c.type);
    EXPECT_EQ(ev.Path, c.path);
    EXPECT_EQ(ev.Etag, c.etag);
    // The rest stays as it was.
    EXPECT_TRUE(ev.Folder);
    EXPECT_EQ(ev.Size, 12);
    // Compares pointers: even a move turned into a creation or removal keeps its original source
    // node.
    EXPECT_EQ(ev.MoveSource, c.in.MoveSource);
  }
}

std::optional<model::EventInfo> RecvOrTimeout(const rt::Chan<model::EventInfo>& c) {
  std::optional<model::EventInfo> ev;
  rt::Select s;
  s.Recv(c, ev).After(10s);
  // Index 1 is the timer. A closed channel also gives an empty result but under index 0, so
  // callers can test for closing without a failure being recorded.
  if (s.Wait() != 0) ADD_FAILURE() << "nothing within 10s";
  return ev;
}

TEST(SelectiveRootsFilter, PipeFiltersInOrderAndCloses) {
  auto f = NewSelectiveRootsFilter({"docs"});
  rt::Chan<model::EventInfo> in(0);
  auto out = f->Pipe(in);
  EXPECT_EQ(f->GetOutput(), out);
  // Sending has to happen in another task: the channels are unbuffered, so these sends would block
  // this thread before it reached the first receive.
  rt::Go([in] {
    in.Send(Ev(model::EventCreate, "other/a"));
    in.Send(Ev(model::EventCreate, "docs/a"));
    in.Send(Move("other/x", "docs/x"));
    in.Close();
  });
  auto a = RecvOrTimeout(out);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Path, "docs/a");
  auto b = RecvOrTimeout(out);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Type, model::EventCreate);
  EXPECT_EQ(b->Path, "docs/x");
  EXPECT_FALSE(RecvOrTimeout(out).has_value());

  // Close ends a filter whose input stays open, also while it holds an event
  // nobody takes.
  auto g = NewSelectiveRootsFilter({"docs"});
  rt::Chan<model::EventInfo> in2(0);
  auto out2 = g->Pipe(in2);
  // This returns once the filter has taken the event, so the Close below races with the hand-over
  // to out2.
  in2.Send(Ev(model::EventCreate, "docs/held"));
  g->Close();
  g->Close();
  // Whichever way the race went, the output ends closed.
  for (;;) {
    // Either the held event comes first and then the end, or the end comes at once; both are
    // accepted.
    auto ev = RecvOrTimeout(out2);
    if (!ev) break;
    EXPECT_EQ(ev->Path, "docs/held");
  }
}

}  // namespace
}  // namespace tulvo::filters
