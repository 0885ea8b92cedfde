/*
 * Decides whether a task's local folders overlap the data folder or each other. CheckTaskRoots
 * takes the path out of each URI, then has Relate compare every spelling of one folder with every
 * spelling of the other. The data folder is checked first, so a task that breaks both rules gets
 * the data folder's message.
 */
#include "tulvo-sync/endpoint/task_roots.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "rt/path.h"
#include "rt/url.h"

namespace tulvo::agent::endpoint {

namespace {

// The forms a folder may be reached by: as written, and resolved.
std::vector<std::string> FormsOf(const std::string& folder) {
  std::vector<std::string> forms{rt::path::Clean(folder)};
  std::error_code ec;
  // Resolves links in the part that exists and keeps the rest, so a folder not yet created can be
  // compared too. On an error the written form alone is used.
  auto real = std::filesystem::weakly_canonical(folder, ec);
  if (!ec && !real.empty() && real.string() != forms[0]) forms.push_back(rt::path::Clean(real.string()));
  return forms;
}

// Both paths must be cleaned, without a trailing slash. "/a/bx" starts with "/a/b" but has 'x' at
// index 4, so it is outside; "/a/b/c" has '/' there. The root needs its own test, since "/a" has
// 'a' at index 1.
bool Within(const std::string& inner, const std::string& outer) {
  if (inner == outer || outer == "/") return true;
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

enum class Relation { None, Same, FirstHoldsSecond, SecondHoldsFirst };

Relation Relate(const std::string& a, const std::string& b) {
  for (const auto& fa : FormsOf(a)) {
    for (const auto& fb : FormsOf(b)) {
      // Equality goes first because Within also accepts equal paths.
      if (fa == fb) return Relation::Same;
      if (Within(fb, fa)) return Relation::FirstHoldsSecond;
      if (Within(fa, fb)) return Relation::SecondHoldsFirst;
    }
  }
  return Relation::None;
}

std::optional<std::string> LocalFolder(const std::string& uri) {
  auto u = rt::url::Parse(uri);
  if (!u || u->Scheme != "fs" || !u->Path.starts_with("/")) return std::nullopt;
  return u->Path;
}

}  // namespace

rt::Error CheckTaskRoots(const std::string& leftURI, const std::string& rightURI, const std::string& dataDir) {
  auto left = LocalFolder(leftURI);
  auto right = LocalFolder(rightURI);
  for (const auto& [side, folder] : {std::pair{"left", &left}, std::pair{"right", &right}}) {
    // An empty dataDir skips this check but not the comparison of the two sides below.
    if (!*folder || dataDir.empty()) continue;
    switch (Relate(**folder, dataDir)) {
      case Relation::None: break;
      case Relation::Same:
        return rt::Errorf("the {} folder {} is the agent's data folder: choose a folder outside {}", side, **folder, dataDir);
      case Relation::FirstHoldsSecond:
        return rt::Errorf("the {} folder {} holds the agent's data folder {}: choose a folder outside it", side, **folder, dataDir);
      case Relation::SecondHoldsFirst:
        return rt::Errorf("the {} folder {} lies inside the agent's data folder {}: choose a folder outside it", side, **folder, dataDir);
    }
  }
  if (!left || !right) return {};
  switch (Relate(*left, *right)) {
    case Relation::None: return {};
    case Relation::Same: return rt::Errorf("the left and right folders are the same folder {}", *left);
    case Relation::FirstHoldsSecond:
      return rt::Errorf("the left folder {} holds the right folder {}: the task would sync a folder into itself", *left, *right);
    case Relation::SecondHoldsFirst:
      return rt::Errorf("the right folder {} holds the left folder {}: the task would sync a folder into itself", *right, *left);
  }
  return {};
}

}  // namespace tulvo::agent::endpoint
