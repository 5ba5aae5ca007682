// What the fault tests of the real daemon compare log.json with: the Santa lines of numbered
// events, the records they must become, and how a log.json differs from them, in words.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/santa_events.h"

namespace tarnwick::testing {

using Lines = std::vector<std::string>;

// Santa lines of events first..last, each with its line feed; `event` makes event n.
inline std::string eventLines(long first, long last, Event (*event)(long) = numberedEvent) {
  std::string text;
  for (long n = first; n <= last; ++n) text += santaLine(event(n)) + "\n";
  return text;
}

// The records of events first..last, in order.
inline Lines records(long first, long last, Event (*event)(long) = numberedEvent) {
  Lines out;
  for (long n = first; n <= last; ++n) out.push_back(record(event(n)));
  return out;
}

// One list of lines after the other.
inline Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// How log.json differs from what it must hold, in words (events missing, events written more
// than once, lines that are not JSON or not expected); empty when it does not.
inline std::string differences(const std::string& content, const Lines& expected) {
  std::ostringstream out;
  if (!content.empty() && content.back() != '\n') out << "log.json ends inside a line\n";
  Lines actual;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) actual.push_back(line);
  std::size_t invalid = 0;
  for (const auto& line : actual) {
    if (!nlohmann::json::accept(line)) {
      if (++invalid <= 3) out << "not JSON: " << line.substr(0, 200) << "\n";
    }
  }
  if (invalid > 0) out << invalid << " lines are not JSON\n";
  if (actual == expected) return out.str();

  std::map<std::string, int> seen, wanted;
  for (const auto& l : actual) ++seen[l];
  for (const auto& l : expected) ++wanted[l];
  std::size_t missing = 0, doubled = 0, foreign = 0;
  std::string firstMissing, firstDoubled;
  for (const auto& [line, count] : wanted) {
    const int have = seen.count(line) ? seen[line] : 0;
    if (have < count && missing++ == 0) firstMissing = line;
    if (have > count && doubled++ == 0) firstDoubled = line;
  }
  for (const auto& [line, count] : seen) {
    if (!wanted.count(line)) ++foreign;
  }
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  out << "log.json holds " << actual.size() << " lines, " << expected.size() << " expected; " << missing
      << " events missing, " << doubled << " written more than once, " << foreign << " unexpected lines\n";
  out << "first difference at line " << at + 1 << "\n";
  if (!firstMissing.empty()) out << "first missing: " << firstMissing << "\n";
  if (!firstDoubled.empty()) out << "first doubled: " << firstDoubled << "\n";
  if (missing == 0 && doubled == 0 && foreign == 0) out << "every event once, but out of order\n";
  return out.str();
}

}  // namespace tarnwick::testing
