/*
 * Seals or opens batches of packets on a shared set of threads and finishes them in submission
 * order. Submit cuts a batch into jobs, workers count chunksLeft_ down, and the last one calls
 * chunkDone, which wakes the pipeline's thread when the oldest batch is ready. Pipelines must be
 * closed before the pool stops, because batches in flight still need its workers.
 */
#include "platform/awg/pipeline.h"

#include <sched.h>

#include <algorithm>

namespace awg {
namespace {

// The fewest packets a chunk holds: fewer would spend more on waking a
// worker than on the sealing.
constexpr size_t kMinChunk = 8;

}  // namespace

CryptoPool::CryptoPool(int workers, std::string name) {
  workers = std::max(workers, 1);
  for (int i = 0; i < workers; i++) {
    threads_.push_back(base::spawn(name, [this] { run(); }));
  }
}

CryptoPool::~CryptoPool() { Stop(); }

int CryptoPool::DefaultWorkers(int cap) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(n, 1, std::max(cap, 1));
}

void CryptoPool::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.Joinable()) t.Join();
  }
}

void CryptoPool::post(const Job* jobs, size_t n) {
  {
    std::lock_guard lk(mu_);
    jobs_.insert(jobs_.end(), jobs, jobs + n);
  }
  // One wake-up call either way: a single job wakes one worker, several
  // wake them all (those that find nothing left go back to sleep).
  if (n == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
}

void CryptoPool::run() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    // The queue is empty here only when stopping, so jobs already posted are finished before a
    // worker leaves.
    if (jobs_.empty()) return;
    Job j = jobs_.front();
    jobs_.pop_front();
    lk.unlock();
    j.batch->Crypt(j.begin, j.end);
    // Exactly one worker sees the count at 1, the one finishing the last chunk. After chunkDone
    // the batch may already be in reuse, so it is not touched again.
    if (j.batch->chunksLeft_.fetch_sub(1, std::memory_order_acq_rel) == 1) j.pipe->chunkDone(j.batch);
    lk.lock();
  }
}

Pipeline::Pipeline(CryptoPool& pool, std::string name, std::vector<std::unique_ptr<OrderedBatch>> batches,
                   size_t inlineMax)
    : pool_(pool), all_(std::move(batches)), inlineMax_(inlineMax) {
  for (auto& b : all_) free_.push_back(b.get());
  thread_ = base::spawn(std::move(name), [this] { run(); });
}

Pipeline::~Pipeline() { Close(); }

OrderedBatch* Pipeline::Acquire() {
  std::unique_lock lk(mu_);
  freeCv_.wait(lk, [&] { return closed_ || !free_.empty(); });
  if (closed_) return nullptr;
  OrderedBatch* b = free_.back();
  free_.pop_back();
  return b;
}

void Pipeline::Submit(OrderedBatch* b) {
  const size_t n = b->Count();
  bool here = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      b->Clear();
      free_.push_back(b);
      freeCv_.notify_one();
      return;
    }
    // Nothing in flight means no earlier batch still has its in-order
    // step to run, so a small batch may go ahead on this thread.
    here = inFlight_.empty() && n <= inlineMax_;
    if (!here) {
      inFlight_.push_back(b);
      // An empty batch has no chunk to complete it, so it is marked done here and still waits its
      // turn.
      if (n == 0) {
        b->done_ = true;
        if (inFlight_.front() == b) cv_.notify_one();
        return;
      }
    }
  }
  if (here) {
    if (n) b->Crypt(0, n);
    b->InOrder();
    release(b);
    return;
  }
  const size_t workers = size_t(pool_.Workers());
  // Rounded up so there are never more chunks than workers. With 4 workers, 100 packets make 4
  // chunks of 25, and 20 packets make chunks of 8, 8 and 4. The count is stored before posting,
  // since workers may decrement it at once.
  const size_t chunk = std::max(kMinChunk, (n + workers - 1) / workers);
  b->chunksLeft_.store((n + chunk - 1) / chunk, std::memory_order_relaxed);
  CryptoPool::Job jobs[64];
  size_t k = 0;
  for (size_t at = 0; at < n; at += chunk) {
    jobs[k++] = {this, b, at, std::min(n, at + chunk)};
    if (k == std::size(jobs)) {
      pool_.post(jobs, k);
      k = 0;
    }
  }
  if (k) pool_.post(jobs, k);
}

void Pipeline::chunkDone(OrderedBatch* b) {
  std::lock_guard lk(mu_);
  b->done_ = true;
  // A later batch that finishes early wakes nobody; run finds it done after popping the ones
  // before it.
  if (inFlight_.front() == b) cv_.notify_one();
}

void Pipeline::release(OrderedBatch* b) {
  b->Clear();
  std::lock_guard lk(mu_);
  free_.push_back(b);
  freeCv_.notify_one();
}

void Pipeline::run() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return (!inFlight_.empty() && inFlight_.front()->done_) || (closed_ && inFlight_.empty()); });
    if (inFlight_.empty()) return;
    OrderedBatch* b = inFlight_.front();
    lk.unlock();
    b->InOrder();
    b->Clear();
    lk.lock();
    // Popped only after InOrder, so inFlight_ stays non-empty meanwhile and Submit cannot run a
    // newer batch inline ahead of this one.
    inFlight_.pop_front();
    b->done_ = false;
    free_.push_back(b);
    freeCv_.notify_one();
  }
}

void Pipeline::Close() {
  std::lock_guard cl(closeMu_);
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  freeCv_.notify_all();
  // mu_ is released before joining because run needs it to drain the remaining batches; closeMu_
  // keeps two callers from joining at once.
  if (thread_.Joinable()) thread_.Join();
}

}  // namespace awg
