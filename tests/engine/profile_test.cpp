// The per-level profile's figures (profile.h): a span's CPU seconds count
// the threads that worked in it, not the threads it held; spans on one
// thread count their wall time; spans that hold threads and overlap on
// different threads print no CPU figure.  Each case spins for a set amount
// of CPU time, so that the bounds hold however busy the machine is.

#include "profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "workers.h"

namespace {

std::uint64_t thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Works until this thread has used `ms` milliseconds of CPU time.
void spin(int ms) {
  const std::uint64_t until = thread_cpu_ns() + static_cast<std::uint64_t>(ms) * 1000000u;
  volatile std::uint64_t sink = 0;
  while (thread_cpu_ns() < until) sink = sink + 1;
}

struct Row {
  std::string products, seconds, thread_s, cpu_s, busy;
};

// The rows print_profile writes, by name.
std::map<std::string, Row> printed_rows() {
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* capture = std::tmpfile();
  dup2(fileno(capture), 2);
  print_profile("test", 1);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::rewind(capture);
  std::string text;
  for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
  std::fclose(capture);

  std::map<std::string, Row> rows;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "profile test");
  std::getline(lines, line);
  EXPECT_EQ(line, "level\twords\tproducts\tseconds\tthread_s\tcpu_s\tthreads_busy");
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string name, words;
    Row r;
    f >> name >> words >> r.products >> r.seconds >> r.thread_s >> r.cpu_s >> r.busy;
    rows[name] = r;
  }
  return rows;
}

double number(const std::string& s) { return std::stod(s); }

struct Case {
  const char* what;
  std::function<void()> run;                  // fills row 0 (and others)
  std::function<void(const Row&)> check;      // of row 0
};

TEST(Profile, CpuSecondsCountThreadsWorking) {
  const std::vector<Case> cases = {
      {"the caller works alone while it holds four threads: about one busy, not four",
       [] {
         Workers w(4);
         ZOLT_PROFILE(0, w.size());
         spin(40);
       },
       [](const Row& r) {
         EXPECT_GE(number(r.cpu_s), 0.040);
         EXPECT_LE(number(r.cpu_s), 0.5 * number(r.thread_s));
         EXPECT_LT(number(r.busy), 2.0);
       }},
      {"four threads work in the span: each one's CPU time is in it",
       [] {
         Workers w(4);
         ASSERT_EQ(w.size(), 4u);
         ZOLT_PROFILE(0, w.size());
         w.run(4, [](std::size_t, unsigned) { spin(20); });
       },
       [](const Row& r) {
         EXPECT_GE(number(r.cpu_s), 0.080);
         EXPECT_LE(number(r.cpu_s), number(r.thread_s) + 0.005);
       }},
      {"one-thread spans on the team's threads at once count their wall time, each its own",
       [] {
         Workers w(4);
         w.run(8, [](std::size_t, unsigned) {
           ZOLT_PROFILE(0, 1);
           spin(5);
         });
       },
       [](const Row& r) {
         EXPECT_EQ(r.products, "8");
         EXPECT_EQ(r.cpu_s, r.thread_s);
       }},
      {"a span of several threads inside another on the same thread is no overlap",
       [] {
         Workers w(2);
         ZOLT_PROFILE(1, w.size());
         {
           ZOLT_PROFILE(0, w.size());
           spin(10);
         }
       },
       [](const Row& r) {
         EXPECT_NE(r.cpu_s, "-");
         EXPECT_GE(number(r.cpu_s), 0.010);
       }},
      {"spans of several threads open at once on two threads: their CPU time is not told apart",
       [] {
         std::barrier both(2);
         auto side = [&both] {
           ZOLT_PROFILE(0, 2);
           both.arrive_and_wait();
           spin(5);
           both.arrive_and_wait();
         };
         std::thread a(side), b(side);
         a.join();
         b.join();
       },
       [](const Row& r) {
         EXPECT_EQ(r.products, "2");
         EXPECT_EQ(r.cpu_s, "-");
         EXPECT_EQ(r.busy, "-");
       }},
  };
  printed_rows();  // nothing counted before
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    const auto rows = printed_rows();
    ASSERT_EQ(rows.count("0"), 1u);
    c.check(rows.at("0"));
  }
  // An overlap is forgotten with the figures it spoiled.
  {
    ZOLT_PROFILE(0, 2);
    spin(5);
  }
  const auto rows = printed_rows();
  ASSERT_EQ(rows.count("0"), 1u);
  EXPECT_NE(rows.at("0").cpu_s, "-");
}

}  // namespace
