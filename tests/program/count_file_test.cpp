// The count file's digits read at once on several threads against the
// digits alone appended on one thread, on seeded counts: lengths around the
// size read at once and its threads' stretches, leading zeros, whatever
// else the file may hold before, after and among them (the ends that are
// looked at first, and past them), and what the memory plan is asked.

#include "count_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

class CountFile : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zolt-count-file-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static void put(const std::string& text) {
    const int fd = open(kCountFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }

  // The plain reading: the digits of text, appended on one thread.
  static DecimalDigits plain(const std::string& text) {
    std::string digits;
    for (const char c : text) {
      if (c >= '0' && c <= '9') digits += c;
    }
    DecimalDigits d(digits.size());
    EXPECT_TRUE(d.append(digits.data(), digits.size()));
    return d;
  }

 private:
  fs::path dir_, previous_;
};

std::string random_digits(std::size_t n, std::mt19937_64& rng) {
  std::string t(n, '0');
  for (char& c : t) c = static_cast<char>('0' + rng() % 10);
  return t;
}

struct Layout {
  const char* name;
  std::size_t digits;
  std::string before, after;
  // Where a byte that is not a digit goes among the digits (npos: none),
  // and which.
  std::size_t among = std::string::npos;
  char other = ' ';
};

// The digits as c writes them, and as a hand may leave them: a newline or
// two, spaces, a CR; ends of 4 KiB less a byte (their digit the first or
// last byte looked at first) and of 4 KiB (none there); a byte among the
// digits at a stretch's edge (3 MiB: three threads' stretches of a MiB),
// beside its first digit and its last.
std::vector<Layout> layouts() {
  const std::size_t kEnd = 4096;
  return {
      {"just under a MiB", kMiB - 1, "", ""},
      {"a MiB", kMiB, "", ""},
      {"a MiB and a digit", kMiB + 1, "", "\n"},
      {"three stretches", 3 * kMiB + 19, "", ""},
      {"a newline", 3 * kMiB + 18, "", "\n"},
      {"CR LF", 2 * kMiB + 7, "", "\r\n"},
      {"newlines and spaces around", 2 * kMiB + 20, " \n ", "\n\n \n"},
      {"ends of 4 KiB less a byte", 2 * kMiB - 1, std::string(kEnd - 1, ' '), std::string(kEnd - 1, '\n')},
      {"a head of 4 KiB", 2 * kMiB, std::string(kEnd, '\n'), ""},
      {"a tail of 4 KiB", 2 * kMiB, "", std::string(kEnd, '\0')},
      {"a space at a stretch's edge", 3 * kMiB + 19, "", "\n", kMiB + 19, ' '},
      {"a colon beside the first digit", 2 * kMiB, "", "", 1, ':'},
      {"a slash beside the last digit", 2 * kMiB, "", "", 2 * kMiB - 1, '/'},
      {"a NUL after a piece", 2 * kMiB, "", "", DecimalDigits::kFillPiece, '\0'},
  };
}

// Every layout, led by zeros or not, on 1, 3 and 16 threads: the same
// digits as the plain reading, and the plan asked for them before any is
// held: once, for the digits, where nothing else lies among them.
TEST_F(CountFile, DigitsReadAtOnceMatchThePlainReading) {
  std::mt19937_64 rng(20270105);
  for (const Layout& l : layouts()) {
    for (const bool zeros_lead : {false, true}) {
      std::string digits = random_digits(l.digits, rng);
      if (zeros_lead) digits.replace(0, 40, 40, '0');
      if (l.among != std::string::npos) digits.insert(l.among, 1, l.other);
      const std::string text = l.before + digits + l.after;
      put(text);
      const DecimalDigits expected = plain(text);
      for (const unsigned threads : {1u, 3u, 16u}) {
        SCOPED_TRACE(std::string(l.name) + (zeros_lead ? ", zeros leading, " : ", ") + std::to_string(threads) +
                     " threads");
        std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
        DecimalDigits read;
        ASSERT_TRUE(read_count_file(
            read,
            [&](std::uint64_t size, std::uint64_t held) {
              asked.emplace_back(size, held);
              return true;
            },
            [&] { return threads; }));
        ASSERT_EQ(read.size(), expected.size());
        ASSERT_TRUE(read == expected);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back(), std::make_pair(std::uint64_t{expected.size()}, std::uint64_t{0}));
        if (l.among == std::string::npos) {
          EXPECT_EQ(asked.size(), 1u);
        }
      }
    }
  }
}

// A plan that refuses more than `most` digits: a count of more is refused
// while it is read, holding none; one whose bytes between its first digit
// and its last are more, but its digits fewer, is asked for again by its
// digits, and read.
TEST_F(CountFile, PlanRefusingTheBytesAsksForTheDigits) {
  std::mt19937_64 rng(7);
  const std::uint64_t most = kMiB;
  const auto may_hold = [&](std::uint64_t size, std::uint64_t) { return size <= most; };
  put(random_digits(most + 1, rng));
  DecimalDigits refused;
  EXPECT_FALSE(read_count_file(refused, may_hold));
  EXPECT_EQ(refused.size(), 0u);

  const std::string sparse = "5" + std::string(2 * kMiB, '\n') + random_digits(most - 1, rng);
  put(sparse);
  DecimalDigits read;
  ASSERT_TRUE(read_count_file(read, may_hold));
  EXPECT_TRUE(read == plain(sparse));
}

}  // namespace
