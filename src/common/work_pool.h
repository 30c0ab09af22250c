// A few threads that share out the pieces of one job with its caller:
// decoding that can run side by side (compression units) uses the cores
// the machine has without a thread per request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vandrel {

class TWorkPool {
 public:
  // `workers` threads besides each caller.
  explicit TWorkPool(unsigned workers);
  ~TWorkPool();
  TWorkPool(const TWorkPool&) = delete;
  TWorkPool& operator=(const TWorkPool&) = delete;

  // One pool for the program: a worker fewer than the machine has cores.
  static TWorkPool& Shared();

  // Runs task(0) ... task(count - 1) and returns when all have run. The
  // caller takes pieces too, so a job finishes even when every worker is
  // busy with others (or the caller is a worker). Tasks must not throw.
  void Run(std::size_t count, const std::function<void(std::size_t)>& task);

 private:
  struct TJob;
  void Work();
  // Runs pieces of `job` until none is left to take.
  static void Drain(TJob& job);

  std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<std::shared_ptr<TJob>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vandrel
