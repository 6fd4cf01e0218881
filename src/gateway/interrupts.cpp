#include "gateway/interrupts.h"

#include <cstdlib>

#include "common/errors.h"
#include "common/platform.h"

namespace gateway {

GCancellable* interrupt_cancellable() {
    // Lives for the whole process: the watcher thread may cancel it at any time.
    static GCancellable* const cancellable = [] {
        GCancellable* c = g_cancellable_new();
        // Each wait for the server polls the cancellable's descriptor, which
        // GLib makes for the wait and closes after it unless someone holds
        // it: held here, it is made once, not several times per message.
        GPollFD held;
        (void)g_cancellable_make_pollfd(c, &held);
        return c;
    }();
    return cancellable;
}

bool interrupt_requested() { return g_cancellable_is_cancelled(interrupt_cancellable()); }

namespace {

// Marks the run interrupted; what the watcher does on Ctrl+C.
void request_interrupt() {
    g_cancellable_cancel(interrupt_cancellable());
    // A decryption in hand is not waited for: its helper goes now.
    halvorin::platform::end_helper_children();
}

}  // namespace

void throw_if_interrupted() {
    if (interrupt_requested()) throw halvorin::InterruptedError("Programm unterbrochen");
}

void rethrow_as_interrupt(const std::exception_ptr& failure) {
    throw halvorin::InterruptedError("Programm unterbrochen", failure);
}

InterruptWatcher::InterruptWatcher(Answer answer) {
    (void)interrupt_cancellable();
    halvorin::platform::block_keyboard_interrupts();
    thread_ = std::thread([answer] {
        if (!halvorin::platform::wait_for_keyboard_interrupt()) return;
        request_interrupt();
        if (answer == Answer::EndAtOnce) std::_Exit(130);
        // A second Ctrl+C while the clean-up still runs ends the program at once.
        if (halvorin::platform::wait_for_keyboard_interrupt()) std::_Exit(130);
    });
}

InterruptWatcher::~InterruptWatcher() {
    halvorin::platform::release_keyboard_interrupt_waiter();
    if (thread_.joinable()) thread_.join();
}

}  // namespace gateway
