/*
 * Runs the indices of a job across worker threads and the calling thread together. Run queues a
 * shared TJob and drains it itself, while workers take the queue's front job and drain it too. The
 * atomic Next hands each index out once. Finished pieces are counted in Done under the job's
 * mutex, and Run waits for Done to reach Count before taking the job off the queue.
 */
#include "common/work_pool.h"

#include <algorithm>
#include <atomic>

namespace vandrel {

struct TWorkPool::TJob {
  const std::function<void(std::size_t)>* Task = nullptr;
  std::size_t Count = 0;
  std::atomic<std::size_t> Next{0};
  std::mutex Mutex;  // guards Done
  std::condition_variable Finished;
  std::size_t Done = 0;
};

TWorkPool::TWorkPool(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

TWorkPool::~TWorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

TWorkPool& TWorkPool::Shared() {
  // Zero reported cores or one core makes no workers, and Run then calls the task inline; eight
  // cores give seven workers.
  static TWorkPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return pool;
}

void TWorkPool::Drain(TJob& job) {
  std::size_t ran = 0;
  // The post-increment hands each index to exactly one thread; values past Count are discarded
  // without calling Task.
  for (std::size_t i = job.Next++; i < job.Count; i = job.Next++) {
    (*job.Task)(i);
    ++ran;
  }
  if (ran == 0) return;
  std::lock_guard lock(job.Mutex);
  job.Done += ran;
  if (job.Done == job.Count) job.Finished.notify_all();
}

void TWorkPool::Work() {
  for (;;) {
    std::shared_ptr<TJob> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over queued jobs; a Run in progress still finishes its pieces through its
      // own Drain.
      if (stopping_) return;
      job = jobs_.front();
      // Every piece is taken: the job leaves the queue; its caller waits.
      if (job->Next.load() >= job->Count) {
        jobs_.pop_front();
        continue;
      }
    }
    // The shared pointer keeps the job alive for a worker still here after Run has returned. By
    // then every index is taken, so Task is not called again.
    Drain(*job);
  }
}

void TWorkPool::Run(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  if (count == 1 || threads_.empty()) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  auto job = std::make_shared<TJob>();
  job->Task = &task;
  job->Count = count;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  wake_.notify_all();
  Drain(*job);
  std::unique_lock lock(job->Mutex);
  job->Finished.wait(lock, [&job] { return job->Done == job->Count; });
  lock.unlock();
  // Off the queue, in case no worker came by to see it finished.
  std::lock_guard queue(mutex_);
  jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
}

}  // namespace vandrel
