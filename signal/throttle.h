// Wrong-password throttle: a pure object over an injected clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

class PasswordThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit PasswordThrottle(std::size_t maxFailures = 5, Clock::duration window = std::chrono::seconds(60),
                              Clock::duration lockout = std::chrono::seconds(60))
        : maxFailures(maxFailures), window(window), lockout(lockout) {}

    // False while locked out: every password join is refused, right or wrong.
    bool allowed(Clock::time_point now) const { return !locked || now >= lockedUntil; }

    void recordFailure(Clock::time_point now) {
        if (!allowed(now)) return;
        locked = false;
        while (!failures.empty() && now - failures.front() >= window)
            failures.pop_front();
        failures.push_back(now);
        if (failures.size() >= maxFailures) {
            failures.clear();
            locked = true;
            lockedUntil = now + lockout;
        }
    }

private:
    std::size_t maxFailures;
    Clock::duration window;
    Clock::duration lockout;
    std::deque<Clock::time_point> failures;
    bool locked = false;
    Clock::time_point lockedUntil{};
};

// Equal texts, in a time that depends on neither text's content.
bool constantTimeEquals(const std::string& a, const std::string& b);
