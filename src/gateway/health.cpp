#include "gateway/health.h"

#include <glib.h>

#include <algorithm>
#include <mutex>

namespace gateway {

namespace {

std::mutex g_listener_mutex;
std::function<void(const LoopStatus&)> g_listener;

// A one-second step that took this long means the process was not running:
// the machine slept (or the clock was set forward, which a reconnect survives).
constexpr std::int64_t kWakeThresholdUs = 30 * G_USEC_PER_SEC;

}  // namespace

void set_status_listener(std::function<void(const LoopStatus&)> listener) {
    std::lock_guard lock(g_listener_mutex);
    g_listener = std::move(listener);
}

void report_status(const LoopStatus& status) {
    std::lock_guard lock(g_listener_mutex);
    if (g_listener) g_listener(status);
}

std::int64_t retry_delay(int failures, std::int64_t poll_interval, bool login_refused) {
    constexpr std::int64_t kFirst = 5, kAtLeastCap = 60, kLoginPause = 15 * 60;
    const std::int64_t cap = std::max(poll_interval, kAtLeastCap);
    std::int64_t delay = 0;
    if (failures >= 2) {
        delay = kFirst;
        for (int i = 2; i < failures && delay < cap; ++i) delay *= 2;
        delay = std::min(delay, cap);
    }
    return login_refused ? std::max(delay, kLoginPause) : delay;
}

WakeDetector::WakeDetector() : last_us_(g_get_real_time()) {}

bool WakeDetector::woke() {
    const std::int64_t now = g_get_real_time();
    const bool jumped = now - last_us_ > kWakeThresholdUs;
    last_us_ = now;
    return jumped;
}

}  // namespace gateway
