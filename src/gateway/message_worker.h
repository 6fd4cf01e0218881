// A second thread for the work on one message (temporary file, parsing, the
// output files), so that the loop can read the next message from the server
// meanwhile. One job at a time; the thread lives as long as the object.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace gateway {

class MessageWorker {
public:
    MessageWorker() = default;
    // Waits for a job still running, then ends the thread.
    ~MessageWorker();
    MessageWorker(const MessageWorker&) = delete;
    MessageWorker& operator=(const MessageWorker&) = delete;

    // Starts `job` on the worker thread (started on first use). The previous
    // job must have been finished.
    void start(std::function<void()> job);
    // Waits for the job started last and throws what it threw. Without a
    // job it returns at once.
    void finish();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool busy_ = false;
    bool quit_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace gateway
