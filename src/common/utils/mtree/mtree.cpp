/*
 * Finds the deepest folder shared by a set of paths, and does the arithmetic and navigation of
 * materialized paths. A path gets its value in two ways that must agree: SetMPath works on
 * normalised rationals, while NewFractionFromMaterializedPath works on unreduced integer pairs
 * that Decimal later reduces. Both fold the indices from the last to the first.
 */
#include "common/utils/mtree/mtree.h"

#include <algorithm>

#include <fmt/format.h>

#include "rt/path.h"

namespace tulvo::mtree {

static_assert(sizeof(unsigned long) == sizeof(uint64_t), "GMP's unsigned long must hold an index");

std::string CommonPrefix(char sep, const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  if (paths.size() == 1) return rt::path::Clean(paths[0]);

  // The added separator makes whole names compare: "a/b/" and "a/b/c/" share "a/b/", so a folder
  // counts as the prefix of its own content.
  std::string candidate = rt::path::Clean(paths[0]) + sep;
  for (size_t i = 1; i < paths.size() && !candidate.empty(); ++i) {
    const std::string other = rt::path::Clean(paths[i]) + sep;
    // mismatch is given no end for `other`, so the candidate must not be longer or it would read
    // past it.
    if (candidate.size() > other.size()) candidate.resize(other.size());
    const auto diff = std::mismatch(candidate.begin(), candidate.end(), other.begin());
    candidate.erase(diff.first, candidate.end());
  }
  // The common bytes may stop inside a name. For "a/bc/x" and "a/bd/y" they are "a/b", and cutting
  // at the last separator leaves "a".
  const size_t last = candidate.rfind(sep);
  if (last == std::string::npos) return "";
  candidate.resize(last);
  return candidate;
}

namespace {

mpz_class FromIndex(uint64_t x) { return mpz_class(static_cast<unsigned long>(x)); }

// a/b + c/d = (a·d + c·b) / (b·d), unreduced.
Fraction Add(const Fraction& a, const Fraction& b) { return Fraction{a.n * b.d + b.n * a.d, a.d * b.d}; }
Fraction Reciprocal(const Fraction& f) { return Fraction{f.d, f.n}; }

}  // namespace

// For {1, 2} the value starts at 2, the step is 2/3 and the result 5/3.
Rat& Rat::SetMPath(std::span<const uint64_t> mpath) {
  if (mpath.empty()) return *this;
  mpq_class value(FromIndex(mpath.back()));
  for (size_t i = mpath.size() - 1; i-- > 0;) {
    // x + 1/(1 + 1/v) written as x + v/(v + 1): the same value, and defined
    // for v = 0 (a last index of 0), where the other form divides by zero.
    mpq_class step = value / (value + 1);
    value = mpq_class(FromIndex(mpath[i])) + step;
  }
  value.canonicalize();
  static_cast<mpq_class&>(*this) = value;
  return *this;
}

rt::Result<Rat> Fraction::Decimal() const {
  // Tested before the rational is built, because canonicalize divides by the denominator.
  if (d == 0) return rt::Unexpected(rt::Error::New("fraction has an infinite value (denominator 0)"));
  mpq_class q(n, d);
  q.canonicalize();
  return Rat(q);
}

Fraction NewFraction(mpz_class n, mpz_class d) { return Fraction{std::move(n), std::move(d)}; }

Fraction NewFractionFromMaterializedPath(std::span<const uint64_t> mpath) {
  Fraction f = baseF0();
  for (size_t i = mpath.size(); i-- > 0;) {
    const Fraction x{FromIndex(mpath[i]), 1};
    // Infinity passes through as plain integers. From 0/1 the reciprocal is 1/0, adding 1/1 keeps
    // 1/0, and its reciprocal 0/1 adds nothing, so the first step gives x/1.
    f = Add(x, Reciprocal(Add(baseF1(), Reciprocal(f))));
  }
  return f;
}

std::string MPath::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += '.';
    out += fmt::format("{}", (*this)[i]);
  }
  return out;
}

uint32_t MPath::Hash() const {
  uint32_t h = 2166136261u;
  for (unsigned char c : String()) {
    h ^= c;
    // Unsigned arithmetic wraps modulo 2^32, which the hash relies on.
    h *= 16777619u;
  }
  return h;
}

uint64_t MPath::Index() const { return empty() ? 0 : back(); }

MPath MPath::Sibling() const {
  MPath s = *this;
  if (!s.empty()) ++s.back();
  return s;
}

MPath MPath::Parent() const {
  if (empty()) return {};
  return MPath(std::vector<uint64_t>(begin(), end() - 1));
}

std::vector<MPath> MPath::Parents() const {
  std::vector<MPath> out;
  for (size_t len = 1; len < size(); ++len) out.emplace_back(std::vector<uint64_t>(begin(), begin() + len));
  return out;
}

MPath MPath::CommonRoot(const MPath& other) const {
  const size_t n = std::min(size(), other.size());
  // Only the shorter length is compared, and the scan stops at the first difference; equal indices
  // further on belong to unrelated branches.
  const auto diff = std::mismatch(begin(), begin() + n, other.begin());
  return MPath(std::vector<uint64_t>(begin(), diff.first));
}

::tulvo::mtree::Rat MPath::Rat() const {
  // Exact: the path's fraction is never infinite (its denominators are >= 1).
  auto r = NewFractionFromMaterializedPath(*this).Decimal();
  return r ? *r : rat1();
}

const Fraction& baseF0() {
  static const Fraction f{0, 1};
  return f;
}

const Fraction& baseF1() {
  static const Fraction f{1, 1};
  return f;
}

const ::tulvo::mtree::Rat& rat1() {
  static const ::tulvo::mtree::Rat r(1);
  return r;
}

}  // namespace tulvo::mtree
