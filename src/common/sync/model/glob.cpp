// Globs are read once into a small automaton and run over the path one byte
// place at a time, keeping the set of pattern places alive there. Work is at
// most pattern size per path place whatever the pattern holds (runs of stars,
// stars inside nested alternatives), where trying each star and alternative
// in turn took exponential or cubic time on patterns a user may type.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/sync/model/endpoint.h"
#include "rt/text.h"

namespace tulvo::model {
namespace {

constexpr size_t npos = std::string_view::npos;

// Length of the UTF-8 sequence starting at s[0] (1 for a stray byte).
size_t RuneLen(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}
constexpr size_t MaxRuneLen = 4;

// Code point of the sequence at s[0] (its byte value for a stray byte).
char32_t Rune(std::string_view s, size_t n) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (n == 1) return c;
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return r;
}

// Whether rune r is in the class body (between "[" and "]", "!" removed).
bool InClass(std::string_view body, char32_t r) {
  size_t k = 0;
  while (k < body.size()) {
    if (body[k] == '\\' && k + 1 < body.size()) ++k;
    size_t n = RuneLen(body.substr(k));
    char32_t lo = Rune(body.substr(k), n);
    k += n;
    char32_t hi = lo;
    if (k + 1 < body.size() && body[k] == '-') {
      ++k;
      if (body[k] == '\\' && k + 1 < body.size()) ++k;
      size_t m = RuneLen(body.substr(k));
      hi = Rune(body.substr(k), m);
      k += m;
    }
    if (lo <= r && r <= hi) return true;
  }
  return false;
}

// Where the classes and groups of a pattern end, found in one pass. A "["
// opens a class when a "]" closes it and it is not empty; a "{" opens a
// group when its "}" comes before the end and before any "[" that opens no
// class. What opens nothing is a literal.
struct Layout {
  std::vector<size_t> end;  // at a "[" or "{": the index of its closer, npos when none

  explicit Layout(std::string_view p) : end(p.size(), npos) {
    // The first unescaped "]" at or after each place.
    std::vector<size_t> close(p.size() + 2, npos);
    for (size_t j = p.size(); j-- > 0;) {
      close[j] = p[j] == ']' ? j : p[j] == '\\' ? close[j + 2] : close[j + 1];
    }
    std::vector<size_t> open;
    for (size_t k = 0; k < p.size(); ++k) {
      switch (p[k]) {
        case '\\':
          ++k;
          break;
        case '[': {
          size_t j = k + 1;
          if (j < p.size() && p[j] == '!') ++j;
          end[k] = j < p.size() && p[j] == ']' ? npos : close[j];
          if (end[k] == npos) {
            open.clear();  // no group around it closes
          } else {
            k = end[k];
          }
          break;
        }
        case '{':
          open.push_back(k);
          break;
        case '}':
          if (!open.empty()) {
            end[open.back()] = k;
            open.pop_back();
          }
          break;
        default:
          break;
      }
    }
  }
};

enum class Op : uint8_t { Byte, Any, Class, Star, Split, End };

struct Node {
  Op op;
  bool crosses = false;  // a star next to another star: matches across "/"
  bool negated = false;
  char byte = 0;
  uint32_t body = 0, body_len = 0;  // class body within the pattern
  uint32_t next = 0;
  uint32_t alt = 0;  // a split's other way, 0 when none
};

// The automaton of a pattern: node 0 is the start (a split with one way).
class Glob {
 public:
  explicit Glob(std::string_view p) : p_(p) {
    const Layout layout(p);
    nodes_.push_back(Node{Op::Split});
    // Indices, not pointers, while nodes_ grows.
    std::vector<std::pair<uint32_t, bool>> dangling{{0, false}};
    struct Group {
      uint32_t split;                                  // the last split of its ways
      std::vector<std::pair<uint32_t, bool>> ends;  // where each way ends
    };
    std::vector<Group> groups;
    auto add = [&](Node n) {
      const auto at = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(n);
      for (auto [i, alt] : dangling) (alt ? nodes_[i].alt : nodes_[i].next) = at;
      dangling.assign({{at, false}});
      return at;
    };
    auto literal = [&](char c) { add(Node{Op::Byte, false, false, c}); };
    for (size_t k = 0; k < p.size(); ++k) {
      const char c = p[k];
      switch (c) {
        case '*':
          add(Node{Op::Star});
          break;
        case '?':
          add(Node{Op::Any});
          break;
        case '\\':
          if (k + 1 < p.size()) ++k;
          literal(p[k]);
          break;
        case '[': {
          if (layout.end[k] == npos) {
            literal(c);
            break;
          }
          const bool negated = k + 1 < p.size() && p[k + 1] == '!';
          const size_t body = k + (negated ? 2 : 1);
          add(Node{Op::Class, false, negated, 0, static_cast<uint32_t>(body), static_cast<uint32_t>(layout.end[k] - body)});
          k = layout.end[k];
          break;
        }
        case '{': {
          if (layout.end[k] == npos) {
            literal(c);
            break;
          }
          const uint32_t split = add(Node{Op::Split});
          groups.push_back(Group{split, {}});
          break;
        }
        case ',':
        case '}': {
          if (groups.empty()) {
            literal(c);
            break;
          }
          Group& g = groups.back();
          g.ends.insert(g.ends.end(), dangling.begin(), dangling.end());
          if (c == ',') {
            dangling.assign({{g.split, true}});
            g.split = add(Node{Op::Split});
          } else {
            dangling = std::move(g.ends);
            groups.pop_back();
          }
          break;
        }
        default:
          literal(c);
          break;
      }
    }
    add(Node{Op::End});
    // A run of stars matches across "/": each star but the last of a run
    // does, which together match any run of bytes.
    for (auto& n : nodes_) {
      if (n.op == Op::Star) n.crosses = nodes_[n.next].op == Op::Star;
    }
  }

  bool Match(std::string_view s) {
    for (auto& slot : slots_) {
      slot.live.clear();
      slot.seen.assign(nodes_.size(), npos);
    }
    Enter(0, 0, s.size());
    for (size_t at = 0; at <= s.size(); ++at) {
      Slot& here = slots_[at % slots_.size()];
      if (here.accepts) return true;
      if (at == s.size()) break;
      const std::string_view rest = s.substr(at);
      const bool separator = rest[0] == GlobSeparator;
      bool alive = !here.live.empty();
      for (uint32_t i : here.live) {
        const Node& n = nodes_[i];
        switch (n.op) {
          case Op::Byte:
            if (rest[0] == n.byte) Enter(n.next, at + 1, s.size());
            break;
          case Op::Any:
            if (!separator) Enter(n.next, at + RuneLen(rest), s.size());
            break;
          case Op::Class:
            if (!separator) {
              const size_t len = RuneLen(rest);
              if (InClass(p_.substr(n.body, n.body_len), Rune(rest, len)) != n.negated) Enter(n.next, at + len, s.size());
            }
            break;
          case Op::Star:
            if (n.crosses || !separator) Enter(i, at + 1, s.size());
            break;
          default:
            break;
        }
      }
      here.live.clear();
      if (!alive) {
        // Nothing left here; places ahead may still hold ways that a
        // longer character reached.
        bool ahead = false;
        for (const auto& slot : slots_) ahead = ahead || !slot.live.empty() || slot.accepts;
        if (!ahead) return false;
      }
      here.accepts = false;
    }
    return false;
  }

 private:
  // Places ahead of the current one are at most one character away.
  struct Slot {
    std::vector<uint32_t> live;
    std::vector<size_t> seen;  // the place each node was last entered at
    bool accepts = false;
  };

  // Enters node i at place at, following splits and a star's empty match.
  void Enter(uint32_t i, size_t at, size_t size) {
    Slot& slot = slots_[at % slots_.size()];
    stack_.assign({i});
    while (!stack_.empty()) {
      const uint32_t k = stack_.back();
      stack_.pop_back();
      if (slot.seen[k] == at) continue;
      slot.seen[k] = at;
      const Node& n = nodes_[k];
      switch (n.op) {
        case Op::Split:
          if (n.alt != 0) stack_.push_back(n.alt);
          stack_.push_back(n.next);
          break;
        case Op::End:
          if (at == size) slot.accepts = true;
          break;
        case Op::Star:
          slot.live.push_back(k);
          stack_.push_back(n.next);
          break;
        default:
          slot.live.push_back(k);
          break;
      }
    }
  }

  std::string_view p_;
  std::vector<Node> nodes_;
  std::array<Slot, MaxRuneLen + 1> slots_;
  std::vector<uint32_t> stack_;
};

}  // namespace

rt::Error ValidateGlob(std::string_view p) {
  if (p.empty()) return rt::Error::New("empty pattern");
  const Layout layout(p);
  for (size_t k = 0; k < p.size(); ++k) {
    switch (p[k]) {
      case '\\':
        if (k + 1 == p.size()) return rt::Errorf("pattern {} ends with an escape", rt::Quote(p));
        ++k;
        break;
      case '[':
        if (layout.end[k] == npos) return rt::Errorf("unclosed or empty character class in {}", rt::Quote(p));
        k = layout.end[k];
        break;
      case '{':
        if (layout.end[k] == npos) return rt::Errorf("unclosed alternatives in {}", rt::Quote(p));
        break;  // the alternatives inside are checked as the scan goes on
      default:
        break;
    }
  }
  return {};
}

bool GlobMatch(std::string_view p, std::string_view s) { return Glob(p).Match(s); }

}  // namespace tulvo::model
