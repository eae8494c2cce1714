// What the end-to-end fault tests share (fault_*_test.cpp): the working
// directory's nodes made before a run, and the check that nothing else
// changed.  Whatever happens, nothing is lost: the input is byte-identical
// afterwards, an earlier zolt.count is unchanged unless the run was meant
// to replace it, no temporary zolt.count.* is left behind, and a failure is
// reported with status 1 under the name of the file concerned, or the run
// ends by the signal that interrupted it.

#ifndef ZOLT_TESTS_PROGRAM_FAULT_H
#define ZOLT_TESTS_PROGRAM_FAULT_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace fault {

namespace fs = std::filesystem;
using harness::Limits;
using harness::random_bytes;
using harness::Result;
using harness::timeless;

inline const std::string k0005("\x00\x05", 2);  // the value 262
inline const std::string kEarlierCount = "4242";

constexpr char kReadingCount[] = "Reading number of times to decompress from zolt.count...\n";
constexpr char kSavingCount[] = "Compressing N times and saving N in zolt.count...\n";

// What the working directory holds before a run.
struct Node {
  enum Kind { file, directory, hard_link, symlink, fifo } kind;
  std::string name;
  std::string content;  // a file's bytes, a link's target
};

inline Node file(std::string name, std::string content) { return {Node::file, std::move(name), std::move(content)}; }
inline Node directory(std::string name) { return {Node::directory, std::move(name), ""}; }
inline Node hard_link(std::string name, std::string target) {
  return {Node::hard_link, std::move(name), std::move(target)};
}
inline Node symlink(std::string name, std::string target) {
  return {Node::symlink, std::move(name), std::move(target)};
}
inline Node fifo(std::string name) { return {Node::fifo, std::move(name), ""}; }

// A short, readable account of a snapshot entry: long contents by length and hash.
inline std::string describe(const std::optional<std::string>& entry) {
  if (!entry) return "(absent)";
  if (entry->size() <= 80) return testing::PrintToString(*entry);
  std::uint64_t h = 14695981039346656037u;
  for (const char c : *entry) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return entry->substr(0, 5) + "... (" + std::to_string(entry->size()) + " bytes, hash " + std::to_string(h) + ")";
}

class Fault : public harness::Scratch {
 protected:
  void make(const Node& n) const {
    const fs::path p = path(n.name);
    fs::create_directories(p.parent_path());
    switch (n.kind) {
      case Node::file:
        put(n.name, n.content);
        break;
      case Node::directory:
        fs::create_directory(p);
        break;
      case Node::hard_link:
        fs::create_hard_link(path(n.content), p);
        break;
      case Node::symlink:
        fs::create_symlink(n.content, p);
        break;
      case Node::fifo:
        ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
        break;
    }
  }

  // Everything under the working directory is as in expected: the same
  // names, each with the same kind and content.
  void expect_state(const std::map<std::string, std::string>& expected) const {
    const auto now = snapshot();
    std::set<std::string> names;
    for (const auto& [name, _] : expected) names.insert(name);
    for (const auto& [name, _] : now) names.insert(name);
    for (const std::string& name : names) {
      const auto was = expected.find(name), is = now.find(name);
      EXPECT_EQ(describe(is == now.end() ? std::nullopt : std::optional(is->second)),
                describe(was == expected.end() ? std::nullopt : std::optional(was->second)))
          << name;
    }
  }
};

// The name of a table entry, as gtest accepts it.
inline std::string test_name(const std::string& s) {
  std::string name;
  for (const char ch : s) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

}  // namespace fault

#endif  // ZOLT_TESTS_PROGRAM_FAULT_H
