// Path operations for trees. The engine uses CommonPrefix (the deepest folder
// holding a set of paths). Materialized paths — a node's position as the list
// of its sibling indices from the root — and their nested-interval encoding
// as a fraction are kept for trees that store positions that way.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <gmpxx.h>

#include "rt/error.h"

namespace tulvo::mtree {

// The deepest folder that holds all paths, without trailing separator; ""
// when they share none or there are no paths. A single path comes back
// cleaned. Paths are cleaned lexically on "/" first; bytes are compared.
std::string CommonPrefix(char sep, const std::vector<std::string>& paths);

// An arbitrary-precision rational, always normalised; every operation of the
// rational is one of Rat.
class Rat : public mpq_class {
 public:
  using mpq_class::mpq_class;
  Rat() = default;
  Rat(const mpq_class& q) : mpq_class(q) {}  // NOLINT: results of arithmetic convert back

  // Sets the value to that of the materialized path (see
  // NewFractionFromMaterializedPath) and returns this. An empty path leaves
  // the value unchanged.
  Rat& SetMPath(std::span<const uint64_t> mpath);
  Rat& SetMPath(std::initializer_list<uint64_t> mpath) { return SetMPath(std::span<const uint64_t>(mpath.begin(), mpath.size())); }
};

// n/d, kept unreduced; a denominator of 0 stands for an infinite value.
struct Fraction {
  mpz_class n;
  mpz_class d;

  const mpz_class& Num() const { return n; }
  const mpz_class& Den() const { return d; }
  // n/d normalised; an error for an infinite value (d = 0).
  rt::Result<Rat> Decimal() const;
};

Fraction NewFraction(mpz_class n, mpz_class d);
// The nested-interval value of the path x1 ... xk: from f = 0/1, for the
// indices from the last to the first, f = x + 1 / (1 + 1/f), on unreduced
// fractions. The first step gives xk/1.
Fraction NewFractionFromMaterializedPath(std::span<const uint64_t> mpath);

// A node's position: its sibling indices from the top level down.
class MPath : public std::vector<uint64_t> {
 public:
  using std::vector<uint64_t>::vector;
  MPath() = default;
  MPath(std::vector<uint64_t> v) : std::vector<uint64_t>(std::move(v)) {}  // NOLINT

  // The indices in decimal joined by "." ("" for the empty path).
  std::string String() const;
  // The 32-bit FNV-1a hash of String().
  uint32_t Hash() const;
  // The last index; 0 for the empty path.
  uint64_t Index() const;
  // The next sibling: the last index plus 1; the empty path has none (empty).
  MPath Sibling() const;
  // Without the last index; the empty path's parent is empty.
  MPath Parent() const;
  // The proper ancestors, shortest first, the empty path left out.
  std::vector<MPath> Parents() const;
  // The longest common leading part of both paths (their deepest common
  // ancestor-or-self).
  MPath CommonRoot(const MPath& other) const;
  // The path's value as a rational, exactly.
  ::tulvo::mtree::Rat Rat() const;
};

// Constants of the encoding: 0/1 and 1/1, and the rational 1.
const Fraction& baseF0();
const Fraction& baseF1();
const ::tulvo::mtree::Rat& rat1();

}  // namespace tulvo::mtree
