// Globs are read once into a small automaton and run over the path one byte
// place at a time, keeping the set of pattern places alive there. Work is at
// most pattern size per path place whatever the pattern holds (runs of stars,
// stars inside nested alternatives), where trying each star and alternative
// in turn took exponential or cubic time on patterns a user may type.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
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

// Places ahead of the current one are at most one character away: a ring
// of this many (a power of two above the longest character) holds them.
constexpr size_t Ring = 8;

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

// Where the classes and groups of a pattern end, found in one pass: end[k]
// at a "[" or "{" is the index of its closer, npos when none. A "[" opens a
// class when a "]" closes it and it is not empty; a "{" opens a group when
// its "}" comes before the end and before any "[" that opens no class. What
// opens nothing is a literal. close and open are working space.
void FindEnds(std::string_view p, std::vector<size_t>& end, std::vector<size_t>& close, std::vector<size_t>& open) {
  end.assign(p.size(), npos);
  if (p.find_first_of("[{") == std::string_view::npos) return;
  // The first unescaped "]" at or after each place.
  close.assign(p.size() + 2, npos);
  for (size_t j = p.size(); j-- > 0;) {
    close[j] = p[j] == ']' ? j : p[j] == '\\' ? close[j + 2] : close[j + 1];
  }
  open.clear();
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

// What one place holds: the nodes live there, and whether the match ends there.
struct Slot {
  std::vector<uint32_t> live;
  std::vector<uint32_t> seen;  // the place each node was last entered at (its low bits)
  bool accepts = false;
};

// A thread's working space, kept from one match to the next so that the
// ignore checks made for every file allocate nothing once it has grown.
struct Scratch {
  std::vector<size_t> end, close, open;
  std::vector<std::pair<uint32_t, bool>> dangling;  // node, and whether its alt way
  std::array<Slot, Ring> slots;
  std::vector<uint32_t> stack;
  // The automata of the last short patterns read, since the same ignore
  // globs are matched against every file; longer ones are read each time.
  static constexpr size_t KeptCount = 8, KeptLen = 256;
  struct Kept {
    std::string pattern;
    std::vector<Node> nodes;
  };
  std::array<Kept, KeptCount> kept;
  size_t replace = 0;
  std::vector<Node> nodes;  // of a longer pattern
};

// The automaton of a pattern: node 0 is the start (a split with one way).
class Glob {
  static constexpr size_t Few = 4;  // live nodes a place may hold to be skipped

 public:
  Glob(std::string_view p, Scratch& scratch) : p_(p), nodes_(Nodes(p, scratch)), slots_(scratch.slots), stack_(scratch.stack) {
    if (!nodes_.empty()) return;  // read before
    FindEnds(p, scratch.end, scratch.close, scratch.open);
    const std::vector<size_t>& end = scratch.end;
    nodes_.push_back(Node{Op::Split});
    // Indices, not pointers, while nodes_ grows.
    auto& dangling = scratch.dangling;
    dangling.assign(1, {0, false});
    struct Group {
      uint32_t split;                                  // the last split of its ways
      std::vector<std::pair<uint32_t, bool>> ends;  // where each way ends
    };
    std::vector<Group> groups;
    auto add = [&](Node n) {
      const auto at = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(n);
      for (auto [i, alt] : dangling) (alt ? nodes_[i].alt : nodes_[i].next) = at;
      dangling.assign(1, {at, false});
      return at;
    };
    auto literal = [&](char c) { add(Node{Op::Byte, false, false, c}); };
    for (size_t k = 0; k < p.size(); ++k) {
      const char c = p[k];
      switch (c) {
        case '*':
          if (k + 1 < p.size() && p[k + 1] == '*') {
            // A run of stars is one that crosses "/".
            add(Node{Op::Star, true});
            while (k + 1 < p.size() && p[k + 1] == '*') ++k;
          } else {
            add(Node{Op::Star});
          }
          break;
        case '?':
          add(Node{Op::Any});
          break;
        case '\\':
          if (k + 1 < p.size()) ++k;
          literal(p[k]);
          break;
        case '[': {
          if (end[k] == npos) {
            literal(c);
            break;
          }
          const bool negated = k + 1 < p.size() && p[k + 1] == '!';
          const size_t body = k + (negated ? 2 : 1);
          add(Node{Op::Class, false, negated, 0, static_cast<uint32_t>(body), static_cast<uint32_t>(end[k] - body)});
          k = end[k];
          break;
        }
        case '{': {
          if (end[k] == npos) {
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
            dangling.assign(1, {g.split, true});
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
      if (n.op == Op::Star) n.crosses = n.crosses || nodes_[n.next].op == Op::Star;
    }
  }

  bool Match(std::string_view s) {
    for (auto& slot : slots_) {  // as an earlier match may have left them
      slot.live.clear();
      slot.seen.assign(nodes_.size(), UINT32_MAX);
      slot.accepts = false;
    }
    Enter(0, 0, s.size());
    for (size_t at = 0; at <= s.size(); ++at) {
      if (at < s.size() && slots_[at & (Ring - 1)].live.size() <= Few) at = SkipAhead(s, at);
      Slot& here = slots_[at & (Ring - 1)];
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
  // The kept automaton of p, or an empty one to fill.
  static std::vector<Node>& Nodes(std::string_view p, Scratch& scratch) {
    if (p.size() > Scratch::KeptLen) {
      scratch.nodes.clear();
      return scratch.nodes;
    }
    for (auto& k : scratch.kept) {
      if (k.pattern == p && !k.nodes.empty()) return k.nodes;
    }
    auto& k = scratch.kept[scratch.replace++ % Scratch::KeptCount];
    k.pattern.assign(p);
    k.nodes.clear();
    return k.nodes;
  }

  // Where only stars and plain bytes are live, nothing changes until a
  // place holding a byte one of them waits for, or a "/" that stops a
  // single star: the live stars move there at once (the common "**/name"
  // against long paths). The place to go on from.
  size_t SkipAhead(std::string_view s, size_t at) {
    Slot& here = slots_[at & (Ring - 1)];
    if (here.live.empty() || here.live.size() > Few || here.accepts) return at;
    for (const auto& slot : slots_) {
      if (&slot != &here && (!slot.live.empty() || slot.accepts)) return at;
    }
    std::array<uint32_t, Few> stars;
    std::array<char, Few + 1> wanted;
    size_t nstars = 0, nwanted = 0;
    bool single = false;
    for (uint32_t i : here.live) {
      const Node& n = nodes_[i];
      if (n.op == Op::Star) {
        stars[nstars++] = i;
        single = single || !n.crosses;
      } else if (n.op == Op::Byte) {
        wanted[nwanted++] = n.byte;
      } else {
        return at;
      }
    }
    if (single) wanted[nwanted++] = GlobSeparator;
    size_t to = at;
    while (to < s.size() && std::find(wanted.begin(), wanted.begin() + nwanted, s[to]) == wanted.begin() + nwanted) ++to;
    if (to == at) return at;
    here.live.clear();
    for (size_t k = 0; k < nstars; ++k) Enter(stars[k], to, s.size());
    return to;
  }

  // Enters node i at place at, following splits and a star's empty match:
  // one chain of next ways at a time, the other ways of splits kept.
  void Enter(uint32_t i, size_t at, size_t size) {
    Slot& slot = slots_[at & (Ring - 1)];
    const auto stamp = static_cast<uint32_t>(at);
    stack_.clear();
    for (;;) {
      while (slot.seen[i] != stamp) {
        slot.seen[i] = stamp;
        const Node& n = nodes_[i];
        if (n.op == Op::Split) {
          if (n.alt != 0) stack_.push_back(n.alt);
          i = n.next;
          continue;
        }
        if (n.op == Op::End) {
          if (at == size) slot.accepts = true;
          break;
        }
        slot.live.push_back(i);
        if (n.op != Op::Star) break;
        i = n.next;
      }
      if (stack_.empty()) return;
      i = stack_.back();
      stack_.pop_back();
    }
  }

  std::string_view p_;
  std::vector<Node>& nodes_;
  std::array<Slot, Ring>& slots_;
  std::vector<uint32_t>& stack_;
};

}  // namespace

rt::Error ValidateGlob(std::string_view p) {
  if (p.empty()) return rt::Error::New("empty pattern");
  std::vector<size_t> end, close, open;
  FindEnds(p, end, close, open);
  for (size_t k = 0; k < p.size(); ++k) {
    switch (p[k]) {
      case '\\':
        if (k + 1 == p.size()) return rt::Errorf("pattern {} ends with an escape", rt::Quote(p));
        ++k;
        break;
      case '[':
        if (end[k] == npos) return rt::Errorf("unclosed or empty character class in {}", rt::Quote(p));
        k = end[k];
        break;
      case '{':
        if (end[k] == npos) return rt::Errorf("unclosed alternatives in {}", rt::Quote(p));
        break;  // the alternatives inside are checked as the scan goes on
      default:
        break;
    }
  }
  return {};
}

bool GlobMatch(std::string_view p, std::string_view s) {
  thread_local Scratch scratch;
  return Glob(p, scratch).Match(s);
}

}  // namespace tulvo::model
