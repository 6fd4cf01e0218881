// The keyboard interrupt of the console entry. A watcher thread receives it,
// marks the run interrupted and cancels interrupt_cancellable(), which ends a
// blocked IMAP read or a wait of the loop at once; the loop then unwinds with
// halvorin::InterruptedError through its clean-up.
#pragma once

#include <gio/gio.h>

#include <exception>
#include <thread>

namespace gateway {

// The cancellable that a keyboard interrupt cancels; the IMAP connection and
// the waits of the loop watch it. Lives for the whole process; never null.
GCancellable* interrupt_cancellable();

// True once the run has been interrupted (interrupt_cancellable() cancelled).
bool interrupt_requested();

// Throws halvorin::InterruptedError when the run has been interrupted.
void throw_if_interrupted();
// Throws halvorin::InterruptedError ("Programm unterbrochen") with `failure`,
// what the interrupt cut short, as its cause.
[[noreturn]] void rethrow_as_interrupt(const std::exception_ptr& failure);

// Watches for Ctrl+C while it lives. Construct it on the main thread before
// any other thread starts: it keeps the interrupt away from every other thread.
class InterruptWatcher {
public:
    // How the program answers the interrupt: the gateway loop unwinds through
    // its clean-up; a one-shot command with nothing to tidy ends at once
    // (status 130), after its helper programs and their files are gone.
    enum class Answer { Unwind, EndAtOnce };
    explicit InterruptWatcher(Answer answer = Answer::Unwind);
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

private:
    std::thread thread_;
};

}  // namespace gateway
