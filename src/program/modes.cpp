// The four modes.  Every file operation and message about a file is in
// input, output, count_file and messages; every number operation in
// byte_number (numbers/), and for cN, dN and d the sum or difference at the
// input's end in window, on byte_number's.

#include "modes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "byte_number.h"
#include "count_file.h"
#include "input.h"
#include "interrupts.h"
#include "memory_fit.h"
#include "messages.h"
#include "output.h"
#include "progress.h"
#include "window.h"

namespace {

// ---------------------------------------------------------------------------
// Counting at the end of a file (window): the end of a sized input is read
// by offset, its front copied from file to file; any other input is held
// whole, and its window is all of it.

// The input as the window reads it.
class InputSource final : public ByteSource {
 public:
  explicit InputSource(Input& in) : in_(in) {}
  bool read(std::uint64_t offset, std::size_t n, std::uint8_t* to) override { return read_at(in_, offset, n, to); }
  std::uint64_t next_data(std::uint64_t from) override { return ::next_data(in_, from); }

 private:
  Input& in_;
};

// An input held whole is checked as it grows against what the run may hold
// (fit); when fit says no, false is returned and nothing is reported.
bool read_first_window(Input& in, Window& w, HeldInputFit& fit) {
  if (!in.sized) {
    if (!read_whole(in, w.bytes, fit.reader())) return false;
    w.total = w.bytes.size();
    return true;
  }
  w.total = in.size;
  InputSource source(in);
  return read_first_window(source, w);
}

bool write_result(Output& out, Input& in, const EndResult& r) {
  return write_output(out, in, r.kept, r.changed) && append_output(out, in, r.fill, r.run, r.tail);
}

// output = input + count.
Outcome write_sum(Input& in, Output& out, Window& w, const ByteNumber& count) {
  InputSource source(in);
  EndResult r;
  if (!add_at_end(source, w, count, r)) return Outcome::failed;
  return write_result(out, in, r) ? Outcome::done : Outcome::failed;
}

// output = input - count, or the refusal when count is more than the input.
Outcome write_difference(Input& in, Output& out, Window& w, const ByteNumber& count) {
  InputSource source(in);
  EndResult r;
  switch (subtract_at_end(source, w, count, r)) {
    case Subtraction::failed:
      return Outcome::failed;
    case Subtraction::refused: {
      DecimalText most;
      number_to_decimal(r.tail, most);
      say("Can only compress %s times\n", most.c_str());
      return Outcome::refused;  // the output stays empty
    }
    case Subtraction::done:
      break;
  }
  return write_result(out, in, r) ? Outcome::done : Outcome::failed;
}

// ---------------------------------------------------------------------------
// The modes.  Each prints its message once the input (or its end) is read
// and before the long work, and sets in_bytes to the input's length.

// The mode's message.  Standard output that cannot take it (full, closed,
// a pipe without a reader when SIGPIPE is ignored) fails the run now,
// reported, rather than after the work.
bool announce(const char* message, const char* text) {
  say(message, text);
  return check_standard_output();
}

// cN and dN: the count comes from the command line, and only the window
// (and, past it, a run of 00 or FF) is read.
Outcome with_given_count(Input& in, Output& out, const char* message, const char* count_text, std::uint64_t& in_bytes,
                         Outcome (*write)(Input&, Output&, Window&, const ByteNumber&)) {
  Window w;
  HeldInputFit fit(in.name);
  if (!read_first_window(in, w, fit)) {
    if (fit.refused()) {
      say(message, count_text);
      fit.refuse();
    }
    return Outcome::failed;
  }
  in_bytes = w.total;
  if (!announce(message, count_text)) return Outcome::failed;
  ByteNumber count;
  decimal_to_number(count_text, count);
  return write(in, out, w, count);
}

Outcome compress_times(Input& in, Output& out, const char* count_text, std::uint64_t& in_bytes) {
  return with_given_count(in, out, "Compressing %s times...\n", count_text, in_bytes, write_difference);
}

// The refusal of a conversion that cannot fit, after the mode's message.
Outcome refuse(const ConversionFit& fit, const char* message) {
  say(message, kCountFile);
  fit.refuse();
  return Outcome::failed;
}

constexpr char kToCountMessage[] = "Compressing N times and saving N in %s...\n";

// c alone on a sized input whose conversion spills: its bytes are read as
// the conversion comes to them, a stretch at a time, never held whole.
Outcome compress_unheld(Input& in, ConversionFit& fit, ConversionControl& control, NewCount& count,
                        std::uint64_t& in_bytes) {
  in_bytes = in.size;
  if (!announce(kToCountMessage, kCountFile)) return Outcome::failed;
  if (!start_count_file(in.size, count)) return Outcome::failed;
  if (!fit.apply(in.size, control)) {
    fit.refuse();
    return Outcome::failed;
  }
  bool written;
  {
    const ProgressLine progress(in.size);
    written = number_to_decimal(
        in.size,
        [&](std::uint64_t offset, std::size_t n, std::uint8_t* to) {
          if (!read_at(in, offset, n, to)) return false;
          drop_cached(in, offset, n);
          return true;
        },
        [&](const char* digits, std::size_t n) { return write_count_digits(count, digits, n); },
        progress.control(control));
  }
  return written && finish_count_file(count) ? Outcome::done : Outcome::failed;
}

// Converts, and leaves the count finished in its file (count), to be
// committed by the caller as the run's last step.
Outcome compress_to_count_file(Input& in, const char* output, NewCount& count, std::uint64_t& in_bytes) {
  const char* const message = kToCountMessage;
  ConversionControl control;
  ConversionFit fit(Conversion::to_decimal, output, control);
  fit.result_to(".", most_count_digits);  // the count file's directory
  // Planned for before the input is read whole: reading all of what cannot
  // fit would end the run before any plan was made.
  ByteNumber number;
  if (in.sized && !fit.allow(in.size)) return refuse(fit, message);
  if (in.sized && fit.spills()) return compress_unheld(in, fit, control, count, in_bytes);
  if (!read_whole(in, number, fit.reader())) {
    return fit.refused() ? refuse(fit, message) : Outcome::failed;
  }
  in_bytes = number.size();
  if (!announce(message, kCountFile)) return Outcome::failed;
  // Whatever would keep the count from being saved shows now, not after the
  // conversion.
  if (!start_count_file(number.size(), count)) return Outcome::failed;
  if (!fit.apply(number, control)) {
    fit.refuse();
    return Outcome::failed;
  }
  // The digits go to the new count as they are made, never held whole.
  bool written;
  {
    const ProgressLine progress(number.size());
    written = number_to_decimal(
        std::move(number), [&](const char* digits, std::size_t n) { return write_count_digits(count, digits, n); },
        progress.control(control));
  }
  return written && finish_count_file(count) ? Outcome::done : Outcome::failed;  // the output stays empty
}

Outcome decompress_times(Input& in, Output& out, const char* count_text, std::uint64_t& in_bytes) {
  return with_given_count(in, out, "Decompressing %s times...\n", count_text, in_bytes, write_sum);
}

Outcome decompress_by_count_file(Input& in, Output& out, std::uint64_t& in_bytes) {
  static const char message[] = "Reading number of times to decompress from %s...\n";
  Window w;
  HeldInputFit holding(in.name);
  if (!read_first_window(in, w, holding)) {
    if (holding.refused()) {
      say(message, kCountFile);
      holding.refuse();
    }
    return Outcome::failed;
  }
  in_bytes = w.total;
  if (!announce(message, kCountFile)) return Outcome::failed;
  ConversionControl control;
  ConversionFit fit(Conversion::from_decimal, out.name, control);
  // The input's end, or all of an input held whole, stays through the
  // conversion.
  fit.hold_beside(w.bytes.size(), w.bytes.capacity());
  // Planned for by its digits, counted before they are held (the file's
  // size says nothing: all of it but one digit may be anything else).
  DecimalDigits digits;
  if (!read_count_file(digits, fit.reader())) {
    if (fit.refused()) fit.refuse();
    return Outcome::failed;
  }
  // Held: 8 bytes for every 19 digits.
  if (!fit.apply(digits.size(), control, (digits.size() + 18) / 19 * 8)) {
    fit.refuse();
    return Outcome::failed;
  }
  if (fit.spills() && w.whole()) {
    // The sum, count + the input, written a piece at a time as its bytes
    // come from the store: neither it nor the count is held whole.
    const ProgressLine progress(digits.size());
    const bool written = decimal_to_number(
        std::move(digits), w.bytes, [&](const std::uint8_t* p, std::size_t n) { return append_bytes(out, in, p, n); },
        progress.control(control));
    return written ? Outcome::done : Outcome::failed;
  }
  ByteNumber count;
  {
    const ProgressLine progress(digits.size());
    decimal_to_number(std::move(digits), count, progress.control(control));
  }
  return write_sum(in, out, w, count);
}

}  // namespace

Outcome run(const Command& command) {
  const auto start = std::chrono::steady_clock::now();
  Input in;
  Output out;
  if (!open_input(command.input, in)) return Outcome::failed;
  const bool uses_count_file = command.mode == Mode::subtract_all || command.mode == Mode::add_saved;
  if (!open_output(command.output, in, uses_count_file ? kCountFile : nullptr, out)) return Outcome::failed;

  std::uint64_t in_bytes = 0;
  NewCount count;  // c alone's
  Outcome outcome = Outcome::failed;
  switch (command.mode) {
    case Mode::subtract_count:
      outcome = compress_times(in, out, command.count_text, in_bytes);
      break;
    case Mode::subtract_all:
      outcome = compress_to_count_file(in, command.output, count, in_bytes);
      break;
    case Mode::add_count:
      outcome = decompress_times(in, out, command.count_text, in_bytes);
      break;
    case Mode::add_saved:
      outcome = decompress_by_count_file(in, out, in_bytes);
      break;
  }
  // Whatever can still fail the run comes before c alone's count replaces
  // the earlier one: syncing and closing the output, the report line and
  // standard output.  A failure, or an ending signal, until then keeps the earlier
  // count; once it is replaced the run has succeeded, whatever follows.
  // A result that went through a spill's pages stands only if the disk
  // kept them.
  if (outcome != Outcome::failed && !check_spill()) outcome = Outcome::failed;
  if (outcome != Outcome::failed && !finish_output(out)) outcome = Outcome::failed;
  if (outcome == Outcome::failed) {
    clean_up();
    return outcome;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  say("%s (%ld bytes) -> %s (%ld bytes) in %1.2f seconds\n", command.input, static_cast<long>(in_bytes), command.output,
      static_cast<long>(out.written), elapsed.count());
  if (!check_standard_output()) {
    clean_up();
    return Outcome::failed;
  }
  if (command.mode == Mode::subtract_all && !commit_count_file(count)) return Outcome::failed;
  return outcome;
}
