/*
 * Handles slash-separated paths as plain text, without touching a file system, and matches names
 * against shell-style patterns. The joining and directory functions build a raw path and leave its
 * normal form to Clean. Match cuts the pattern at its stars with ScanChunk, tests each piece with
 * MatchChunk, and slides a piece along the name when a star precedes it.
 */
#include "rt/path.h"

#include "rt/text.h"

namespace tulvo::rt::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer backtrack
  if (rooted) {
    // The root slash lies below dotdot and is never removed, so "/.." gives "/".
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // p[r + 1] was in range, since a dot at the very end is handled by the case above.
      r += 2;
      if (out.size() > dotdot) {
        // For "a/b/../c", out goes from "a/b" to "a/", then to "a", and the next element makes it
        // "a/c".
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot) out.pop_back();  // the separator before the removed element
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A kept ".." must not be removed by a later one, so "../.." stays as it is.
        dotdot = out.size();
      }
    } else {
      // No separator right after the root slash or at the start of a relative path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  // Everything cancelled out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string JoinList(std::span<const std::string_view> elems) {
  std::string buf;
  for (std::string_view e : elems) {
    // Skipping leading empty elements keeps {"", "a"} from becoming the rooted "/a". Later ones
    // only double a slash, which Clean removes.
    if (buf.empty() && e.empty()) continue;
    if (!buf.empty()) buf.push_back('/');
    buf += e;
  }
  // Returned before Clean, which would turn the empty text into ".".
  if (buf.empty()) return "";
  return Clean(buf);
}

std::string Join(const std::vector<std::string>& elems) {
  std::vector<std::string_view> views(elems.begin(), elems.end());
  return JoinList(views);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (const size_t i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  // p was not empty at the start, so it held only slashes.
  if (p.empty()) return "/";
  return std::string(p);
}

SplitResult Split(std::string_view p) {
  const size_t i = p.rfind('/');
  // The slash stays with the directory part, so both parts joined give p again.
  const size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(p.substr(0, cut)), std::string(p.substr(cut))};
}

// For "b.txt" the directory part is empty, and Clean makes it ".".
std::string Dir(std::string_view p) { return Clean(Split(p).dir); }

std::string Ext(std::string_view p) {
  // i stays one above the index looked at, so the unsigned counter can stop at 0. "a.tar.gz" gives
  // ".gz", and "a.b/c" gives nothing because the scan stops at the slash.
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

const Error& ErrBadPattern() {
  static const Error e = Error::New("syntax error in pattern");
  return e;
}

namespace {

// Views into the pattern. rest is empty or starts with the next star, so "a*b*c" splits into "a"
// and "*b*c".
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the text up to the next unbracketed star.
Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a dangling escape is reported by MatchChunk
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One (possibly escaped) character of a class; advances chunk.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  const auto d = DecodeRune(chunk);
  // An undecodable byte in a class makes the pattern malformed.
  if (d.rune == kRuneError && d.size == 1) return false;
  chunk.remove_prefix(d.size);
  r = d.rune;
  return !chunk.empty();  // a class must still be closed
}

struct ChunkMatch {
  std::string_view rest;
  bool ok = false;
  bool bad = false;  // malformed pattern
};

// Matches chunk at the start of s. After a mismatch it keeps walking the
// chunk so that malformed patterns are always reported.
ChunkMatch MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once failed is set, s is no longer read, so an empty s is never indexed.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const auto d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A class needs at least one entry, so in "[]" the bracket goes on to GetEsc, which
          // refuses it.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!GetEsc(chunk, lo)) return {{}, false, true};
          hi = lo;
          // chunk[0] exists, because GetEsc succeeds only while text is left.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return {{}, false, true};
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // Fails for a plain class without a hit and for a negated class with one.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          // Removes a whole character, which may be several bytes, where the default case compares
          // byte by byte.
          s.remove_prefix(DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return {{}, false, true};
        // The character after the backslash is compared literally, even if it is a star or a
        // bracket.
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return {};
  return {s, true, false};
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest unless it holds a slash.
      return name.find('/') == std::string_view::npos;
    }
    ChunkMatch m = MatchChunk(c.chunk, name);
    // The last chunk must consume the whole name.
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    // Tested after a failed match, so a malformed chunk is an error and not just a mismatch.
    if (m.bad) return Unexpected(ErrBadPattern());
    bool matched = false;
    if (c.star) {
      // Let the star absorb more, but never a slash.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        // The star now covers i + 1 bytes. For "*.txt" and "a.txt" the match at offset 0 failed,
        // and i = 0 finds ".txt".
        m = MatchChunk(c.chunk, name.substr(i + 1));
        if (m.ok) {
          // The last chunk has to end the name. With "*a" and "xaya" the first "a" leaves "ya", so
          // the search goes on to the final "a".
          if (pattern.empty() && !m.rest.empty()) continue;
          // The first fitting position is kept, and later chunks never move this one again.
          name = m.rest;
          matched = true;
          break;
        }
        if (m.bad) return Unexpected(ErrBadPattern());
      }
    }
    if (matched) continue;
    // No match: still report a malformed rest of the pattern.
    while (!pattern.empty()) {
      const Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      // The empty name fails at once, which leaves only the syntax check. "a*[" is thus an error
      // even for the name "b".
      if (MatchChunk(rest.chunk, "").bad) return Unexpected(ErrBadPattern());
    }
    return false;
  }
  // An empty pattern matches only an empty name.
  return name.empty();
}

}  // namespace tulvo::rt::path
