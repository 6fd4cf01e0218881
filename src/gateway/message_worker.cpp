/*
 * Runs one job at a time on a second thread, handed over through mutex_, changed_ and the flags
 * busy_ and quit_. start stores the job and sets busy_. run takes the job, runs it without the
 * lock, keeps what it threw in failure_ and clears busy_. finish waits until busy_ is clear and
 * rethrows that failure. The destructor waits for a running job before it sets quit_ and joins.
 */
#include "gateway/message_worker.h"

#include <utility>

#include "gateway/log.h"

namespace gateway {

MessageWorker::~MessageWorker() {
    {
        std::unique_lock lock(mutex_);
        // A job that was started is waited for, not dropped; quit_ is set only afterwards.
        changed_.wait(lock, [this] { return !busy_; });
        quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MessageWorker::start(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        job_ = std::move(job);
        failure_ = nullptr;
        busy_ = true;
    }
    if (!thread_.joinable()) thread_ = std::thread(&MessageWorker::run, this);
    changed_.notify_all();
}

void MessageWorker::finish() {
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        // Clearing failure_ means a second finish without a new start returns instead of throwing
        // the same failure again.
        failure = std::exchange(failure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

void MessageWorker::run() {
    // A job may run ahead of its turn; its lines then wait for it.
    mark_thread_whose_lines_may_wait();
    std::unique_lock lock(mutex_);
    for (;;) {
        // The job_ test matters because job_ is emptied below while busy_ stays true, so a wake-up
        // during the job cannot run it twice.
        changed_.wait(lock, [this] { return quit_ || (busy_ && job_); });
        if (quit_) return;
        auto job = std::exchange(job_, nullptr);
        lock.unlock();
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        // The job's captures go before the loop learns it is done.
        job = nullptr;
        lock.lock();
        failure_ = failure;
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace gateway
