// Parallel sealing and opening, with the order kept.
//
// One direction's packets travel in batches.  The thread that gathered a
// batch hands it to the direction's Pipeline and goes back to gathering;
// the CryptoPool's workers seal or open its packets in chunks (any chunk on
// any worker, in any order); then the pipeline's own thread runs each
// batch's in-order step (sending the sealed datagrams; the replay check and
// delivery of the opened packets) strictly in the order the batches were
// handed over.  So packets leave in the order their counters were given
// out, and the replay window sees them in the order they arrived.  The
// three stages (gathering, sealing, sending) run at once on different
// threads.
//
//   CryptoPool pool(4, "awg-crypt");
//   Pipeline tx(pool, "awg-tx", batches);   // batches: the free ones
//   OrderedBatch* b = tx.Acquire();         // waits while all are in flight
//   ... fill b ...
//   tx.Submit(b);
//   ...
//   tx.Close();                             // before pool.Stop()
//
// A small batch handed over while nothing is in flight runs entirely on
// the handing thread: a lone packet costs no thread hand-over.
//
// Thread-safety: one producer per pipeline (Acquire and Submit from one
// thread at a time); Close from anywhere.  A batch belongs to the producer
// between Acquire and Submit, to the workers while its chunks run (each
// chunk touches only its own packets), then to the pipeline's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/task.h"
#include "platform/base/sync.h"


namespace awg {

class Pipeline;

class OrderedBatch {
 public:
  virtual ~OrderedBatch() = default;
  // Packets to seal or open.
  virtual size_t Count() const = 0;
  // Seals or opens packets [begin, end); runs on a worker.
  virtual void Crypt(size_t begin, size_t end) = 0;
  // The in-order step; runs after every earlier batch's.
  virtual void InOrder() = 0;
  // Empties the batch for its next use (drops what it holds on to).
  virtual void Clear() = 0;

 private:
  friend class Pipeline;
  friend class CryptoPool;
  std::atomic<size_t> chunksLeft_{0};
  bool done_ = false;  // guarded by the pipeline's mutex
};

class CryptoPool {
 public:
  // `workers` threads (at least one), named `name`.
  CryptoPool(int workers, std::string name);
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  int Workers() const { return int(threads_.size()); }
  // Runs the chunks already posted, then joins the workers.
  void Stop();

  // Worker threads for a device: one per CPU this process may run on, at
  // most `cap` (beyond four the hand-overs cost more than they gain).
  static int DefaultWorkers(int cap = 4);

 private:
  friend class Pipeline;
  struct Job {
    Pipeline* pipe;
    OrderedBatch* batch;
    size_t begin, end;
  };
  void post(const Job* jobs, size_t n);
  void run();

  std::mutex mu_;
  base::CondVar cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<base::Task> threads_;
};

class Pipeline {
 public:
  // `batches` are the free batches; their number bounds what is in flight.
  // `inlineMax`: a batch of at most this many packets handed over while
  // nothing is in flight runs on the handing thread.  `name` names the
  // pipeline's thread.
  Pipeline(CryptoPool& pool, std::string name, std::vector<std::unique_ptr<OrderedBatch>> batches,
           size_t inlineMax = 4);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // A free, empty batch; waits while every batch is in flight.  Null once
  // closed.
  OrderedBatch* Acquire();
  // Hands a batch from Acquire over.  After Close the batch is only
  // cleared.
  void Submit(OrderedBatch* b);
  // Waits until the batches in flight have run their in-order steps and
  // stops the pipeline's thread; later hand-overs are only cleared.
  // Idempotent.
  void Close();

 private:
  friend class CryptoPool;
  // The last chunk of `b` is done.
  void chunkDone(OrderedBatch* b);
  void release(OrderedBatch* b);
  void run();

  CryptoPool& pool_;
  std::vector<std::unique_ptr<OrderedBatch>> all_;
  const size_t inlineMax_;

  std::mutex mu_;
  base::CondVar cv_;          // the pipeline's thread: the oldest is done, or closing
  base::CondVar freeCv_;      // the producer: a batch is free
  std::vector<OrderedBatch*> free_;     // guarded by mu_
  std::deque<OrderedBatch*> inFlight_;  // guarded by mu_, in hand-over order
  bool closed_ = false;                 // guarded by mu_
  base::Task thread_;
  std::mutex closeMu_;
};

}  // namespace awg
