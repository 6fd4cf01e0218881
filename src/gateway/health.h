// What the loop reports about its own health: the state shown in the
// window's status line, the back-off between reconnect attempts and the
// recognition of a computer that has slept.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace gateway {

enum class LoopState {
    Polling,       // connected; `at` is the time of the last completed poll
    Push,          // connected and waiting in IDLE for new mail
    Disconnected,  // no connection; `at` is the time of the next attempt
    SignInRequired, // the OAuth2 sign-in expired or was revoked ("Anmeldung erforderlich");
                    // `at` is the next look whether the user has signed in again
};

struct LoopStatus {
    LoopState state = LoopState::Polling;
    std::time_t at = 0;
};

// Who hears of each change of the loop's state; called on the loop's thread,
// so it must not block. An empty function removes the listener.
void set_status_listener(std::function<void(const LoopStatus&)> listener);
void report_status(const LoopStatus& status);

// Seconds to wait before reconnect attempt number `failures` (1 = the first
// after a lost connection, which comes at once): 5, 10, 20 ... up to the
// poll interval, at least 60. After a refused login at least 15 minutes.
std::int64_t retry_delay(int failures, std::int64_t poll_interval, bool login_refused);

// Recognises a computer that slept: the wall clock jumped by far more than
// the time between two looks at it.
class WakeDetector {
public:
    WakeDetector();
    // True when more than a generous minute passed since the last look (or
    // construction); every call is a new look.
    bool woke();

private:
    std::int64_t last_us_;
};

// Thrown out of a wait when the computer woke from sleep: the connection is
// likely dead and is opened anew at once.
struct WokeFromSleep {};

}  // namespace gateway
