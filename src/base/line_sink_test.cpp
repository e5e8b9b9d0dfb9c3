/*
 * Many threads send numbered lines through one sink into a string stream, and the text is parsed
 * back once the sink is gone. A second test holds two line buffers at once on one thread.
 */
#include "base/line_sink.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vask::base {
namespace {

// Lines from many threads, direct and batched: each arrives whole, once, and
// in the order its thread wrote it; stopping writes whatever was gathered.
TEST(LineSink, LinesArriveWholeAndInOrderPerThread) {
  for (const bool batched : {false, true}) {
    std::ostringstream out;
    constexpr int kThreads = 16;
    constexpr int kLines = 2000;
    {
      LineSink sink(out);
      if (batched) sink.startBatching(std::chrono::milliseconds(2));
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) {
            LineBuffer buf;
            std::string& line = buf.text();
            // The padding length follows from the line number, so a damaged line gives itself
            // away: number 100 carries 3 x's.
            line = "t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), 'x') + "\n";
            sink.write(line);
          }
        });
      }
      for (auto& th : threads) th.join();
      if (batched) sink.stopBatching();
      // Batching is off by now, so this goes straight to the stream.
      sink.write("last\n");
    }
    std::istringstream in(out.str());
    std::map<int, int> next;
    std::string line;
    int count = 0;
    std::string final;
    while (std::getline(in, line)) {
      final = line;
      if (line == "last") continue;
      ++count;
      int t = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
      // For "t3 100 xxx" the second space is at 6 and the size is 10, so pad is 10 - 6 - 1 = 3.
      const size_t pad = line.size() - line.find(' ', line.find(' ') + 1) - 1;
      EXPECT_EQ(pad, static_cast<size_t>(i % 97)) << "a line arrived cut or mixed: " << line;
      // A thread's entry starts at 0, so a lost or repeated line fails here too.
      EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    }
    EXPECT_EQ(count, kThreads * kLines) << (batched ? "batched" : "direct");
    EXPECT_EQ(final, "last") << "a line written after batching stopped comes after every gathered one";
  }
}

TEST(LineBuffer, NestedUseGetsItsOwnText) {
  LineBuffer outer;
  outer.text() = "outer";
  {
    // The thread's shared string is taken by outer, so this one uses its own.
    LineBuffer inner;
    inner.text() = "inner";
    EXPECT_NE(&inner.text(), &outer.text());
  }
  EXPECT_EQ(outer.text(), "outer");
}

}  // namespace
}  // namespace vask::base
