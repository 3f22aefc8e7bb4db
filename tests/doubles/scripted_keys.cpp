// The scripted keyboard's getch and kbhit.
#include "doubles/scripted_keys.h"

#include <deque>
#include <utility>

#include "doubles/virtual_clock.h"
#include "platform/console.h"

namespace keys {
namespace {

// press_at keeps the deque sorted by tick, so the front is always the earliest press.
std::deque<std::pair<uint32_t, int>> presses;  // (tick, code), in time order
bool missing = false;
int getches = 0;
int kbhits = 0;
// The default here matches the one reset restores.
ConsoleWindow window{false, true, true, true};
int wait_keys = 0;
uint32_t wait_started = 0;
int waiting_at_wait = 0;

// The signed difference keeps the test right across 32-bit wrap: with now 5 and tick 0xFFFFFFF0,
// the difference is 21, so the press has arrived.
bool arrived(uint32_t tick) { return static_cast<int32_t>(vclock::now() - tick) >= 0; }

}  // namespace

void reset() {
    presses.clear();
    missing = false;
    getches = 0;
    kbhits = 0;
    window = ConsoleWindow{false, true, true, true};
    wait_keys = 0;
    wait_started = 0;
    waiting_at_wait = 0;
}

void press(int code) { presses.emplace_back(vclock::now(), code); }

void press_at(uint32_t tick, int code) {
    auto it = presses.begin();
    while (it != presses.end() && static_cast<int32_t>(it->first - tick) <= 0) ++it;
    presses.emplace(it, tick, code);
}

void set_keyboard_missing() { missing = true; }
int getch_calls() { return getches; }
int kbhit_calls() { return kbhits; }
int waiting() { return static_cast<int>(presses.size()); }
void set_window(ConsoleWindow w) { window = w; }
int wait_key_calls() { return wait_keys; }
uint32_t wait_key_start() { return wait_started; }
int waiting_at_wait_start() { return waiting_at_wait; }

}  // namespace keys

void output_init() {}
void console_open() {}

int console_getch() {
    ++keys::getches;
    if (keys::missing || keys::presses.empty()) return KEY_UNAVAILABLE;
    const auto next = keys::presses.front();
    keys::presses.pop_front();
    // A press that has not yet arrived is still taken, and the clock jumps to its tick: with now
    // 100 and the press at 150, the clock moves on by 50.
    if (!keys::arrived(next.first)) vclock::advance_ms(next.first - vclock::now());
    return next.second;
}

bool console_kbhit() {
    ++keys::kbhits;
    // Unlike getch, kbhit never moves the clock, so a future press stays unseen until time reaches
    // it.
    return !keys::missing && !keys::presses.empty() && keys::arrived(keys::presses.front().first);
}

ConsoleWindow console_window() { return keys::window; }

void console_wait_key() {
    ++keys::wait_keys;
    keys::wait_started = vclock::now();
    keys::waiting_at_wait = 0;
    // The count is taken before anything is dropped, and only arrived presses are counted.
    for (const auto& p : keys::presses) keys::waiting_at_wait += keys::arrived(p.first) ? 1 : 0;
    while (!keys::presses.empty() && keys::arrived(keys::presses.front().first)) {
        keys::presses.pop_front();
    }
    // When the keyboard is missing, presses that have already arrived are still dropped, but the
    // clock does not move.
    if (keys::missing || keys::presses.empty()) return;
    vclock::advance_ms(keys::presses.front().first - vclock::now());
    keys::presses.pop_front();
}
