#pragma once
// Comparing what a test produced with a golden file under tests/golden, unit
// by unit, so a failure names the unit that changed. VASK_UPDATE_GOLDEN=1
// rewrites the file from what the test produced.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vask::relay::testutil {

// split cuts a text into its units (lines, requests); unit names them in failures.
inline void expectGolden(const std::string& name, const std::string& got,
                         const std::function<std::vector<std::string>(const std::string&)>& split,
                         const std::string& unit) {
  const std::string golden = std::string(VASK_SOURCE_DIR) + "/tests/golden/" + name;
  if (const char* update = std::getenv("VASK_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(golden, std::ios::binary) << got;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in.good()) << golden;
  std::stringstream want;
  want << in.rdbuf();
  const std::vector<std::string> gotUnits = split(got), wantUnits = split(want.str());
  for (size_t i = 0; i < std::min(gotUnits.size(), wantUnits.size()); ++i) {
    EXPECT_EQ(gotUnits[i], wantUnits[i]) << unit << " " << i + 1 << " of " << golden;
  }
  EXPECT_EQ(gotUnits.size(), wantUnits.size()) << golden;
}

}  // namespace vask::relay::testutil
