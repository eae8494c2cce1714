// How the engine's trees run a conversion: its threads, where its progress
// goes, and the thresholds that choose its shape and its products.  Nothing
// here changes a result: the same number converts to the same digits under
// any control, on any number of threads.
//
// The numbers' API hands the engine a TreeControl made from its caller's
// ConversionControl (byte_number.h): the threads and the progress, and the
// thresholds of the ConversionTuning it points to (tests and benchmarks
// set them; the program never does).  What a conversion may hold in memory,
// and the store its tree streams the rest through, the engine takes from
// memory/ (conversion_memory.h), where the program's plan for the run puts
// them.

#ifndef ZOLT_CONVERSION_TUNING_H
#define ZOLT_CONVERSION_TUNING_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// The engine's thresholds, each 0 for the built-in one (radix.h,
// products.h).
struct ConversionTuning {
  // Numbers below this many 64-bit limbs (or base-10^19 words) take the
  // single GMP call; 0 means the built-in thresholds of each direction.
  std::size_t parallel_limbs = 0;
  // The trees run on one thread per this many limbs, within the threads;
  // 1 means all of them at any size.
  std::size_t limbs_per_thread = 0;
  // The trees' leaves: about this many limbs (or base-10^19 words)
  // converted by GMP.
  std::size_t leaf_limbs = 0;
  // Binary products whose smaller operand has at least this many limbs,
  // and decimal ones with at least this many words, go through the
  // transform (products.h).
  std::size_t fft_limbs = 0;
  std::size_t decimal_fft_words = 0;
  // Digits written at a time where they are written in pieces (radix.h).
  std::size_t digit_piece = 0;
  // Numbers of at least this many limbs or words have the top node of
  // their tree made in pieces (radix.h).
  std::size_t pieced_top_words = 0;
};

// A large conversion goes through the engine's trees on several threads; a
// small one is a single-threaded call into GMP.  At most `threads` threads
// work for the conversion at any time, the calling thread included: with
// threads == 1 none is started.
struct TreeControl {
  // Threads at most; 0 means one per CPU this process may run on.
  unsigned threads = 0;
  // When set, receives the share of the work done, in parts per million,
  // from the conversion's threads while it runs; it stays below 1000000.
  std::atomic<std::uint32_t>* progress = nullptr;
  ConversionTuning tuning;
};

#endif  // ZOLT_CONVERSION_TUNING_H
