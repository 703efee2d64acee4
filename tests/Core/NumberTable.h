#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kelvarin::testing {

// Table tests of arithmetic: each row computes a list of numbers and names the numbers it must give.
using Numbers = std::vector<double>;

inline Numbers operator+(Numbers a, const Numbers& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct NumberCase {
  std::string name;
  std::function<Numbers()> actual;
  Numbers expected;
};

inline void expectNumbers(std::span<const NumberCase> cases, double tolerance = 1e-9) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Numbers actual = c.actual();
    ASSERT_EQ(actual.size(), c.expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], c.expected[i], tolerance) << "value " << i;
  }
}

}  // namespace kelvarin::testing
