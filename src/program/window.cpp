// The window at the input's end, and the search back for the start of the
// run that a carry or borrow out of it goes through.

#include "window.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace {

// w = the input's last k bytes, with room for one more (a carry or borrow
// unit at the top) so that the arithmetic on them stays in place.
bool read_window(ByteSource& in, Window& w, std::size_t k) {
  w.bytes.clear();
  w.bytes.reserve(k + 1);
  w.bytes.resize(k);
  return in.read(w.total - k, k, w.bytes.data());
}

// Widens the window, if need be, to the count's length and the margin.
bool fit_count(ByteSource& in, Window& w, const ByteNumber& count, const WindowSizes& sizes) {
  const std::uint64_t want = std::uint64_t{count.size()} + std::max<std::size_t>(sizes.margin, 1);
  if (w.whole() || w.bytes.size() >= want) return true;
  return read_window(in, w, static_cast<std::size_t>(std::min(w.total, want)));
}

// The length of p[0, n) without its last run of fill, 00 or FF: p[i, n) is
// all fill, and i is 0 or p[i - 1] is not fill.  Through a run a page at a
// time with memcmp, the library's fastest loop over memory, then a word at a
// time (compared with the fill repeated: the byte order cannot show).
std::size_t before_run(const std::uint8_t* p, std::size_t n, std::uint8_t fill) {
  constexpr std::size_t kPage = 4096;
  static const auto pages = [] {
    std::array<std::array<std::uint8_t, kPage>, 2> a{};
    a[1].fill(0xFF);
    return a;
  }();
  const std::uint8_t* same = pages[fill == 0xFF].data();
  while (n >= kPage && std::memcmp(p + n - kPage, same, kPage) == 0) n -= kPage;
  const std::uint64_t word = 0x0101010101010101u * fill;
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + n - 32, 32);
    if (((w[0] ^ word) | (w[1] ^ word) | (w[2] ^ word) | (w[3] ^ word)) != 0) break;
    n -= 32;
  }
  while (n > 0 && p[n - 1] == fill) --n;  // at most 32 more, or the rest
  return n;
}

// h begins a hole, or 00 bytes known to run on up to the window: where that
// hole starts, to within scan bytes, in O(log(its length / scan)) questions
// to the source.  Steps back double until one finds data; the hole then
// starts between that data and h, and halving the gap narrows it.
std::uint64_t hole_start(ByteSource& in, std::uint64_t h, std::uint64_t scan) {
  std::uint64_t data = 0;  // a byte of data below h, once found
  for (std::uint64_t step = scan;;) {
    if (h == 0) return 0;
    step = std::min(2 * step, h);
    const std::uint64_t p = h - step;
    data = in.next_data(p);
    if (data < h) break;
    h = p;  // [p, h) is a hole as well
  }
  // data < h, and [h, ...) is a hole
  while (h - data > scan) {
    const std::uint64_t mid = data + (h - data) / 2;
    const std::uint64_t next = in.next_data(mid);
    if (next >= h) {
      h = mid;
    } else {
      data = next;
    }
  }
  return h;  // the next scan bytes below h hold data
}

// Where the run of fill that ends at `end` starts: start is the smallest
// offset with [start, end) all fill, and when start > 0 the byte before it
// is `before`.  Reads backwards at most `scan` bytes at a time.  Holes are
// all 00: a run of 00 passes through them unread, a run of FF stops at them.
bool find_run_start(ByteSource& in, std::uint64_t end, std::uint8_t fill, std::size_t scan, std::uint64_t& start,
                    std::uint8_t& before) {
  struct AlignedDelete {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  const std::unique_ptr<std::uint8_t[], AlignedDelete> buffer(new (std::align_val_t{64}) std::uint8_t[scan]);
  std::uint64_t hi = end;  // [hi, end) is all fill
  while (hi > 0) {
    std::uint64_t lo = hi - std::min<std::uint64_t>(scan, hi);
    if (fill == 0x00) {
      const std::uint64_t data = in.next_data(lo);
      if (data >= hi) {
        hi = hole_start(in, lo, scan);
        continue;
      }
      lo = data;  // [lo, data) is a hole
    }
    const auto n = static_cast<std::size_t>(hi - lo);
    if (!in.read(lo, n, buffer.get())) return false;
    if (const std::size_t i = before_run(buffer.get(), n, fill)) {
      start = lo + i;
      before = buffer[i - 1];
      return true;
    }
    hi = lo;
  }
  start = 0;
  return true;
}

// out's front = P + 1 (carry) or P - 1 (borrow), P being the input's first
// `end` > 0 bytes: its last run of FF (carry) or of 00 (borrow) turns to the
// other byte and the byte before the run goes one up or down; with no such
// byte the length changes, FF FF + 1 = 00 00 00 and 00 00 - 1 = FF.
bool change_front(ByteSource& in, std::uint64_t end, bool carry, std::size_t scan, EndResult& out) {
  const std::uint8_t fill = carry ? 0xFF : 0x00;
  std::uint64_t start = 0;
  std::uint8_t before = 0;
  if (!find_run_start(in, end, fill, scan, start, before)) return false;
  out.fill = static_cast<std::uint8_t>(~fill);
  if (start > 0) {
    out.kept = start - 1;
    out.changed.assign(1, static_cast<std::uint8_t>(carry ? before + 1 : before - 1));  // before is not fill
    out.run = end - start;
  } else {
    out.kept = 0;
    out.run = carry ? end + 1 : end - 1;
  }
  return true;
}

}  // namespace

bool read_first_window(ByteSource& in, Window& w, const WindowSizes& sizes) {
  return read_window(in, w, static_cast<std::size_t>(std::min<std::uint64_t>(w.total, sizes.first)));
}

bool add_at_end(ByteSource& in, Window& w, const ByteNumber& count, EndResult& out, const WindowSizes& sizes) {
  out = EndResult();
  if (!fit_count(in, w, count, sizes)) return false;
  const std::size_t k = w.bytes.size();
  const std::uint64_t end = w.total - k;
  number_add(w.bytes, count);
  out.kept = end;
  bool ok = true;
  if (end > 0 && w.bytes.size() > k) {
    // S + count < 2 * 256^k + R(k) as count < 256^k: k + 1 bytes whose top
    // one is 00, a unit of 256^k that goes to the front.
    w.bytes.erase(w.bytes.begin());
    ok = change_front(in, end, true, sizes.scan, out);
  }
  out.tail = std::move(w.bytes);
  return ok;
}

Subtraction subtract_at_end(ByteSource& in, Window& w, const ByteNumber& count, EndResult& out,
                            const WindowSizes& sizes) {
  out = EndResult();
  if (!fit_count(in, w, count, sizes)) return Subtraction::failed;
  if (w.whole()) {
    if (w.bytes.size() <= count.size()) {
      // Only an input no longer than the count can be less than it; it is
      // kept whole for its value in the refusal.
      ByteNumber result = w.bytes;
      if (!number_subtract(result, count)) {
        out.tail = std::move(w.bytes);
        return Subtraction::refused;
      }
      w.bytes.swap(result);
    } else {
      number_subtract(w.bytes, count);  // cannot fail: the input is longer
    }
    out.tail = std::move(w.bytes);
    return Subtraction::done;
  }
  // With a unit of 256^k lent from the front, 256^k + S - count has k + 1
  // bytes, the top one 00, when the loan is not needed, and k bytes when it
  // is: 256^k > count, so it is never less than R(k).
  const std::size_t k = w.bytes.size();
  const std::uint64_t end = w.total - k;
  w.bytes.insert(w.bytes.begin(), 0x00);
  number_subtract(w.bytes, count);  // cannot fail: 256^k > count
  out.kept = end;
  bool ok = true;
  if (w.bytes.size() > k) {
    w.bytes.erase(w.bytes.begin());
  } else {
    ok = change_front(in, end, false, sizes.scan, out);
  }
  out.tail = std::move(w.bytes);
  return ok ? Subtraction::done : Subtraction::failed;
}
