#include "common/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vandrel {
namespace {

// Jobs from several threads at once, and a job started from inside a task:
// every piece runs exactly once and every Run returns, even with fewer
// workers than callers.
TEST(WorkPool, EveryPieceOnceWhateverTheCallers) {
  for (unsigned workers : {0u, 1u, 3u}) {
    SCOPED_TRACE(workers);
    TWorkPool pool(workers);
    constexpr std::size_t kPieces = 257;
    std::vector<std::thread> callers;
    std::vector<std::vector<std::atomic<int>>> runs(6);
    for (auto& r : runs) r = std::vector<std::atomic<int>>(kPieces);
    for (std::size_t c = 0; c < runs.size(); ++c) {
      callers.emplace_back([&, c] {
        for (int round = 0; round < 20; ++round)
          pool.Run(kPieces, [&](std::size_t i) {
            ++runs[c][i];
            if (i == 3) {
              std::atomic<int> inner{0};
              pool.Run(5, [&](std::size_t) { ++inner; });
              EXPECT_EQ(inner.load(), 5);
            }
          });
      });
    }
    for (std::thread& t : callers) t.join();
    for (const auto& r : runs)
      for (const auto& count : r) EXPECT_EQ(count.load(), 20);
  }
}

}  // namespace
}  // namespace vandrel
