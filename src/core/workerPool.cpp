/*
 * Runs request handlers on a fixed set of threads fed by a bounded queue. runInWorker wraps a
 * handler so that a call copies the data and the reply into a job, posts it and returns; a worker
 * runs it later and the answer travels through the reply. The simpler handler shapes are first
 * turned into a deferred one, so cancellation, exceptions and refusal are dealt with in one
 * overload. Destroying a pool runs what is still queued before its threads are joined.
 */
#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "core/requestMap.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane {

// `mutex` guards `jobs` and `stopping`. `maxQueued` is set before the first thread starts and does
// not change afterwards.
struct WorkerPool::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t maxQueued = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;  // stopping, and nothing left to run
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs unlocked, so other workers can take jobs and this one may post more. An exception
      // leaving a job would end the process; the jobs runInWorker posts turn a handler's
      // exceptions into replies.
      job();
    }
  }
};

WorkerPool::WorkerPool(std::size_t threads, std::size_t maxQueued) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) throw std::invalid_argument("a worker pool needs at least one thread");
  impl_->maxQueued = maxQueued;
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->work(); });
}

// Blocks until the queue is drained, and must not run on one of the pool's own threads, which
// cannot join itself.
WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock, or a worker that has just found nothing to do could miss the wake-up and
    // sleep on.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  for (std::thread& t : impl_->threads) t.join();
}

bool WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->mutex);
    // Counts waiting jobs, not running ones: two busy threads and a limit of 3 make five jobs in
    // hand. A limit of 0 refuses every job, even with idle threads.
    if (impl_->stopping || impl_->jobs.size() >= impl_->maxQueued) return false;
    impl_->jobs.push_back(std::move(job));
  }
  impl_->wake.notify_one();
  return true;
}

std::shared_ptr<WorkerPool> DefaultWorkerPool::get() {
  // The settings are read when the pool is first asked for; later changes do not reach it. Zero
  // threads becomes one.
  std::call_once(created_, [this] {
    pool_ = std::make_shared<WorkerPool>(std::max<std::size_t>(1, settings_.workerThreads),
                                         settings_.maxQueuedJobs);
  });
  return pool_;
}

namespace {

// `makeHandler` turns the reply's request name into the ordinary handler to
// run; it runs on the worker thread, as the handler does.
template <class MakeHandler>
DeferredHandler inWorker(MakeHandler makeHandler, std::shared_ptr<WorkerPool> pool) {
  // The handler is made per request because the adapters need the request's name, which is known
  // only from the reply.
  return runInWorker(DeferredHandler([makeHandler = std::move(makeHandler)](const Json& data, Reply reply) {
                       reply.resolve(makeHandler(reply.request())(data));
                     }),
                     std::move(pool));
}

template <class Handler>
std::shared_ptr<const Handler> shared(Handler handler) {
  // An empty handler fails here, when it is wrapped, not at its first request.
  if (!handler) throw std::invalid_argument("runInWorker needs a handler");
  return std::make_shared<const Handler>(std::move(handler));
}

}  // namespace

DeferredHandler runInWorker(DeferredHandler handler, std::shared_ptr<WorkerPool> pool) {
  auto h = shared(std::move(handler));
  return [h, pool = std::move(pool)](const Json& data, Reply reply) {
    // The process's default pool, as the application would name it.
    const std::shared_ptr<WorkerPool> target = pool ? pool : defaultWorkerPool();
    // `data` is copied since the caller's reference may be gone when the job runs.
    const bool taken = target->post([h, data, reply] {
      if (reply.cancelled()) {
        reply.reject(ErrorKind::cancelled, "Request '" + reply.request() + "' was cancelled before it ran");
        return;
      }
      try {
        (*h)(data, reply);
      } catch (abi::__forced_unwind&) {
        // glibc unwinds a cancelled or exiting thread with this exception and aborts the process
        // if it is swallowed.
        throw;
      } catch (...) {
        reply.fail(std::current_exception());
      }
    });
    if (!taken)
      reply.reject(ErrorKind::internal,
                   "Request '" + reply.request() + "' was refused: too many requests wait for a worker");
  };
}

DeferredHandler runInWorker(JsonHandler handler, std::shared_ptr<WorkerPool> pool) {
  auto h = shared(std::move(handler));
  // The explicit return type hands out a reference; without it each request would copy the
  // handler.
  return inWorker([h](const std::string&) -> const JsonHandler& { return *h; }, std::move(pool));
}

DeferredHandler runInWorker(NoArgHandler handler, std::shared_ptr<WorkerPool> pool) {
  auto h = shared(std::move(handler));
  return inWorker([h](const std::string&) { return JsonHandler([h](const Json&) { return (*h)(); }); },
                  std::move(pool));
}

DeferredHandler runInWorker(OneStringHandler handler, std::shared_ptr<WorkerPool> pool) {
  auto h = shared(std::move(handler));
  return inWorker([h](const std::string& request) { return requestMap::oneStringAdapter(request, h); },
                  std::move(pool));
}

DeferredHandler runInWorker(TwoStringHandler handler, std::shared_ptr<WorkerPool> pool) {
  auto h = shared(std::move(handler));
  return inWorker([h](const std::string& request) { return requestMap::twoStringAdapter(request, h); },
                  std::move(pool));
}

}  // namespace tilvane
