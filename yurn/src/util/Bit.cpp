/*
 * Implements the set over one Judy1 array pointer, which the Judy calls that change the set
 * receive by address because they may replace the root. The ordered steps share one search helper,
 * and both the walk of next() and the map template are built on them. The comparisons check counts
 * first and then inclusion, while the algebra walks its operands and puts the chosen members into
 * a fresh set, leaving the operands unchanged.
 */
#include "util/Bit.hpp"

#include <Judy.h>

#include <utility>

#include "exceptions/Exception.hpp"

namespace yurn {

static_assert(sizeof(Word_t) == sizeof(uint64_t), "Judy words must hold 64-bit members");

namespace {

// Runs one of the Judy1 searches from n; on a find it stores the member in n.
bool search(int (*find)(Pcvoid_t, Word_t *, PJError_t), Pcvoid_t array, uint64_t &n) noexcept {
  // Judy writes through a Word_t pointer, so the search runs on a local copy; on a miss n keeps
  // its old value.
  Word_t index = n;
  if (find(array, &index, PJE0) != 1) return false;
  n = index;
  return true;
}

}  // namespace

Bit::Bit(Bit &&other) noexcept
    : array_(std::exchange(other.array_, nullptr)),
      cursor_(std::exchange(other.cursor_, 0)),
      started_(std::exchange(other.started_, false)) {}

Bit &Bit::operator=(Bit &&other) noexcept {
  if (this != &other) {
    // Frees the old array before its pointer is overwritten; without the self check above, this
    // would destroy the very members being moved.
    clear();
    array_ = std::exchange(other.array_, nullptr);
    cursor_ = std::exchange(other.cursor_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

// Judy1FreeArray also nulls array_, so the set can be used again and a second clear does nothing.
void Bit::clear() noexcept { Judy1FreeArray(&array_, PJE0); }

bool Bit::put(uint64_t n) {
  int rc = Judy1Set(&array_, n, PJE0);
  if (rc == JERR) THROW(MemoryException, "Judy1Set");
  return rc == 1;
}

bool Bit::member(uint64_t n) const noexcept { return Judy1Test(array_, n, PJE0) == 1; }

bool Bit::remove(uint64_t n) {
  int rc = Judy1Unset(&array_, n, PJE0);
  if (rc == JERR) THROW(MemoryException, "Judy1Unset");
  return rc == 1;
}

uint64_t Bit::length() const noexcept { return Judy1Count(array_, 0, ~Word_t{0}, PJE0); }

bool Bit::first(uint64_t &n) const noexcept { return search(Judy1First, array_, n); }

bool Bit::after(uint64_t &n) const noexcept { return search(Judy1Next, array_, n); }

bool Bit::last(uint64_t &n) const noexcept { return search(Judy1Last, array_, n); }

bool Bit::before(uint64_t &n) const noexcept { return search(Judy1Prev, array_, n); }

int64_t Bit::next() noexcept {
  uint64_t n = cursor_;
  // The first step must include cursor_ itself, or member 0 would be skipped; later steps are
  // strictly after it. For {0, 5} the calls return 0, 5, then -1, and a miss leaves the position
  // unchanged.
  if (!(started_ ? after(n) : first(n))) return -1;
  cursor_ = n;
  started_ = true;
  return static_cast<int64_t>(n);
}

Bit Bit::copy(const Bit *s) {
  Bit result;
  if (s) s->map([&](uint64_t n) { result.put(n); });
  return result;
}

bool Bit::within(const Bit &s, const Bit &t) noexcept {
  uint64_t n = 0;
  for (bool found = s.first(n); found; found = s.after(n))
    if (!t.member(n)) return false;
  return true;
}

bool Bit::lt(const Bit *s, const Bit *t) {
  if (!s && !t) THROW(AssertException, "Both bit sets are missing");
  if (!t) return false;
  uint64_t sCount = s ? s->length() : 0;
  // A proper subset must be smaller: {1, 2} against {1, 2, 3} passes with 2 < 3 and goes on to the
  // member check, while equal sets stop here.
  if (sCount >= t->length()) return false;
  if (!s) return true;
  return within(*s, *t);
}

bool Bit::eq(const Bit *s, const Bit *t) noexcept {
  if (s == t) return true;
  uint64_t sCount = s ? s->length() : 0;
  if (sCount != (t ? t->length() : 0)) return false;
  if (sCount == 0) return true;
  // With equal counts, inclusion one way already proves equality.
  return within(*s, *t);
}

// A result is built in a local Bit, so a failing Judy1Set frees the partial
// array as the exception unwinds.
Bit Bit::union_(const Bit *s, const Bit *t) {
  if (!s && !t) THROW(AssertException, "Both bit sets are missing");
  Bit result = copy(s);
  if (t) t->map([&](uint64_t n) { result.put(n); });
  return result;
}

Bit Bit::inter(const Bit *s, const Bit *t) {
  if (!s && !t) THROW(AssertException, "Both bit sets are missing");
  Bit result;
  if (!s || !t) return result;
  // Walk the smaller set and test each member against the larger one.
  if (s->length() > t->length()) std::swap(s, t);
  s->map([&](uint64_t n) {
    if (t->member(n)) result.put(n);
  });
  return result;
}

Bit Bit::minus(const Bit *s, const Bit *t) {
  if (!s && !t) THROW(AssertException, "Both bit sets are missing");
  Bit result;
  if (!s) return result;
  s->map([&](uint64_t n) {
    if (!t || !t->member(n)) result.put(n);
  });
  return result;
}

Bit Bit::diff(const Bit *s, const Bit *t) {
  if (!s && !t) THROW(AssertException, "Both bit sets are missing");
  Bit result;
  auto addMissing = [&](const Bit *from, const Bit *other) {
    if (!from) return;
    from->map([&](uint64_t n) {
      if (!other || !other->member(n)) result.put(n);
    });
  };
  addMissing(s, t);
  // The two passes add disjoint members: {1, 2} and {2, 3} give 1, then 3.
  addMissing(t, s);
  return result;
}

}  // namespace yurn
