// A conversion's control with the engine's thresholds of its own, for the
// tests and benchmarks that force the trees' shapes: it stands for the
// ConversionControl (byte_number.h) that points at its tuning, which lives
// as long as it does (a call's temporary lives to the call's end).

#ifndef ZOLT_TESTS_TUNED_H
#define ZOLT_TESTS_TUNED_H

#include <atomic>
#include <cstdint>

#include "byte_number.h"
#include "conversion_tuning.h"

struct Tuned {
  unsigned threads = 0;
  std::atomic<std::uint32_t>* progress = nullptr;
  ConversionTuning tuning;

  operator ConversionControl() const { return {threads, progress, &tuning}; }
};

#endif  // ZOLT_TESTS_TUNED_H
