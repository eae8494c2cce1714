// The four modes.  Every file operation and message about a file is in
// file_io and count_file; every number operation in byte_number.

#include "modes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "byte_number.h"
#include "count_file.h"
#include "file_io.h"
#include "interrupts.h"
#include "memory_plan.h"
#include "progress.h"

namespace {

// ---------------------------------------------------------------------------
// Counting at the end of a file.
//
// With the input's bytes P followed by S, its last k bytes, its value is
// value(P) * 256^k + value(S).  So when S - N or S + N still has k bytes, the
// result is P followed by those k bytes, and P can be copied from file to
// file as it is: a short count costs a copy, not a conversion.  When the
// borrow or carry reaches into P instead (a run of 00 under a borrow, of FF
// under a carry, or a count as long as S), the window widens, up to the whole.

// The first window: one read of it costs little next to starting the
// program, and a count shorter than it by kTailMargin rarely needs more.
constexpr std::size_t kFirstWindow = std::size_t{1} << 16;
// Bytes of the window beyond the count's own length: a carry or borrow out of
// the count's bytes stops at the first byte that is not FF or 00, so a few
// dozen random bytes almost always hold it.
constexpr std::size_t kTailMargin = 64;

// The input's end (or, for an input that can only be read once, all of it).
struct Window {
  ByteNumber bytes;  // the input's last k bytes, then the result's
  std::size_t k = 0;
  std::uint64_t total = 0;  // the input's length
  bool whole() const { return k == total; }
};

bool read_first_window(Input& in, Window& w) {
  if (!in.sized) {
    if (!read_whole(in, w.bytes)) return false;
    w.k = w.bytes.size();
    w.total = w.k;
    return true;
  }
  w.total = in.size;
  w.k = static_cast<std::size_t>(std::min<std::uint64_t>(w.total, kFirstWindow));
  return read_tail(in, w.k, w.bytes);
}

// Widens the window to k bytes (no more than the whole input).
bool widen(Input& in, Window& w, std::uint64_t k) {
  w.k = static_cast<std::size_t>(std::min(w.total, k));
  return read_tail(in, w.k, w.bytes);
}

// Widens the window, if need be, to hold the count's length and the margin.
bool fit_count(Input& in, Window& w, const ByteNumber& count) {
  if (w.whole() || w.k >= count.size() + kTailMargin) return true;
  return widen(in, w, count.size() + kTailMargin);
}

// output = input + count.
Outcome add_at_end(Input& in, Output& out, Window& w, const ByteNumber& count) {
  if (!fit_count(in, w, count)) return Outcome::failed;
  for (;;) {
    number_add(w.bytes, count);
    if (w.whole() || w.bytes.size() == w.k) break;
    if (!widen(in, w, 2 * std::uint64_t{w.k})) return Outcome::failed;
  }
  return write_output(out, in, w.total - w.k, w.bytes) ? Outcome::done : Outcome::failed;
}

// output = input - count, or the refusal when count is more than the input.
Outcome subtract_at_end(Input& in, Output& out, Window& w, const ByteNumber& count) {
  if (!fit_count(in, w, count)) return Outcome::failed;
  for (;;) {
    if (w.whole() && w.bytes.size() <= count.size()) {
      // Only the whole input can be refused, and only one no longer than the
      // count: it is kept for its value in the message.
      ByteNumber result = w.bytes;
      if (!number_subtract(result, count)) {
        DecimalText most;
        number_to_decimal(w.bytes, most);
        say("Can only compress %s times\n", most.c_str());
        return Outcome::refused;  // the output stays empty
      }
      w.bytes.swap(result);
    } else {
      number_subtract(w.bytes, count);  // a refusal leaves it empty: the window widens
    }
    if (w.whole() || w.bytes.size() == w.k) break;
    if (!widen(in, w, 2 * std::uint64_t{w.k})) return Outcome::failed;
  }
  return write_output(out, in, w.total - w.k, w.bytes) ? Outcome::done : Outcome::failed;
}

// ---------------------------------------------------------------------------
// The modes.  Each prints its message once the input (or its end) is read
// and before the long work, and sets in_bytes to the input's length.

Outcome compress_times(Input& in, Output& out, const char* count_text, std::uint64_t& in_bytes) {
  Window w;
  if (!read_first_window(in, w)) return Outcome::failed;
  in_bytes = w.total;
  say("Compressing %s times...\n", count_text);
  ByteNumber count;
  decimal_to_number(count_text, count);
  return subtract_at_end(in, out, w, count);
}

Outcome compress_to_count_file(Input& in, std::uint64_t& in_bytes) {
  ByteNumber number;
  if (!read_whole(in, number)) return Outcome::failed;
  in_bytes = number.size();
  say("Compressing N times and saving N in %s...\n", kCountFile);
  ConversionControl control;
  if (!fit_conversion(number, kCountFile, control)) return Outcome::failed;
  DecimalText text;
  {
    const ProgressLine progress(number.size());
    number_to_decimal(number, text, progress.control(control));
  }
  number = ByteNumber();
  return save_count_file(text) ? Outcome::done : Outcome::failed;  // the output stays empty
}

Outcome decompress_times(Input& in, Output& out, const char* count_text, std::uint64_t& in_bytes) {
  Window w;
  if (!read_first_window(in, w)) return Outcome::failed;
  in_bytes = w.total;
  say("Decompressing %s times...\n", count_text);
  ByteNumber count;
  decimal_to_number(count_text, count);
  return add_at_end(in, out, w, count);
}

Outcome decompress_by_count_file(Input& in, Output& out, std::uint64_t& in_bytes) {
  Window w;
  if (!read_first_window(in, w)) return Outcome::failed;
  in_bytes = w.total;
  say("Reading number of times to decompress from %s...\n", kCountFile);
  ConversionControl control;
  if (!fit_conversion(kCountFile, out.name, control)) return Outcome::failed;
  DecimalText digits;
  if (!read_count_file(digits)) return Outcome::failed;
  ByteNumber count;
  {
    const ProgressLine progress(digits.size());
    decimal_to_number(digits, count, progress.control(control));
  }
  digits = DecimalText();
  return add_at_end(in, out, w, count);
}

}  // namespace

Outcome run(const Command& command) {
  const auto start = std::chrono::steady_clock::now();
  Input in;
  Output out;
  if (!open_input(command.input, in)) return Outcome::failed;
  const bool uses_count_file = command.mode == Mode::subtract_all || command.mode == Mode::add_saved;
  if (!open_output(command.output, in, uses_count_file, out)) return Outcome::failed;

  std::uint64_t in_bytes = 0;
  Outcome outcome = Outcome::failed;
  switch (command.mode) {
    case Mode::subtract_count:
      outcome = compress_times(in, out, command.count_text, in_bytes);
      break;
    case Mode::subtract_all:
      outcome = compress_to_count_file(in, in_bytes);
      break;
    case Mode::add_count:
      outcome = decompress_times(in, out, command.count_text, in_bytes);
      break;
    case Mode::add_saved:
      outcome = decompress_by_count_file(in, out, in_bytes);
      break;
  }
  if (outcome == Outcome::failed) {
    clean_up();
    return outcome;
  }
  if (!close_output(out)) return Outcome::failed;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  say("%s (%ld bytes) -> %s (%ld bytes) in %1.2f seconds\n", command.input, static_cast<long>(in_bytes), command.output,
      static_cast<long>(out.written), elapsed.count());
  return outcome;
}
