// The end of a run in a console window made for the program alone (a
// double-click), which would close with it: the closing message, the pause,
// then a request for a key and the wait for it. Anywhere else, a hidden
// window or none included, the end as always, byte for byte.
#include <string>

#include "doubles/fake_adapter.h"
#include "doubles/scripted_keys.h"
#include "doubles/virtual_clock.h"
#include "main/update_driver.h"
#include "support/harness.h"

namespace {

const std::string PROMPT = "\n\nPress any key to close this window.";

class WindowClose : public UpdaterTest {};

TEST_F(WindowClose, AsksForAKeyOnlyInAWindowOfItsOwnWithNothingRedirected) {
    struct Case {
        const char* what;
        ConsoleWindow window;
        bool asks;
    };
    const Case cases[] = {
        {"own window", {true, true, true, true}, true},
        {"shared with a shell", {false, true, true, true}, false},
        {"own window, output redirected", {true, true, false, true}, false},
        {"own window, input redirected", {true, false, true, true}, false},
        {"own window, both redirected", {true, false, false, true}, false},
        {"own window, hidden or absent", {true, true, true, false}, false},
        {"no console", {false, false, false, false}, false},
    };
    for (const Case& c : cases) {
        reset_program_state();
        keys::set_window(c.window);
        keys::press_at(vclock::now() + 7000, 'x');
        const uint32_t start = vclock::now();
        StdoutCapture capture;
        capture.start();
        const int status = finish_run(UpdateOutcome::ImageMissing);
        const std::string out = capture.stop();

        EXPECT_EQ(status, 0) << c.what;
        EXPECT_EQ(vclock::sleeps(), std::vector<uint32_t>{1000}) << c.what;
        if (c.asks) {
            EXPECT_EQ(out, "Update-file not found." + PROMPT) << c.what;
            ASSERT_EQ(keys::wait_key_calls(), 1) << c.what;
            EXPECT_EQ(keys::wait_key_start(), start + 1000) << c.what;  // after the whole pause
            EXPECT_EQ(vclock::now(), start + 7000) << c.what;           // until the key came
        } else {
            EXPECT_EQ(out, "Update-file not found.") << c.what;
            EXPECT_EQ(keys::wait_key_calls(), 0) << c.what;
            EXPECT_EQ(vclock::now(), start + 1000) << c.what;
        }
    }
}

TEST_F(WindowClose, KeyThatStoppedProgrammingDoesNotCloseTheWindow) {
    // The key that ends programming is only tested for, never taken: the wait
    // must not count it, or the window would close before the message is read.
    const Bytes payload = counting_payload(1024);
    write_file(make_update_file(payload, 2, 0));
    keys::set_window({true, true, true, true});
    device::handshake_accepted();
    device::versions(1, 5, 1, 9);
    keys::press('y');
    keys::press('y');  // stops programming after the first block
    fake::queue_read({0x0F});
    fake::queue_read({0xF0});
    fake::queue_read(Bytes(payload.begin(), payload.begin() + 512));
    fake::queue_read({0x80});
    keys::press_at(vclock::now() + 60000, ' ');

    StdoutCapture capture;
    capture.start();
    const int status = finish_run(run_update());
    const std::string out = capture.stop();

    EXPECT_EQ(status, 0);
    const std::string end = "Firmware update terminated by user." + PROMPT;
    ASSERT_GE(out.size(), end.size());
    EXPECT_EQ(out.substr(out.size() - end.size()), end);
    EXPECT_EQ(fake::transcript().back().call, fake::Call::Close);
    // The program waits through console_wait_key, which drops the keys typed
    // before it, and never takes a key for the wait itself: the answer is the
    // only key taken, and the stopping key is still waiting when the wait
    // begins. (That the wait drops it is the console's part, shown under Wine
    // by the double-click test.)
    EXPECT_EQ(keys::getch_calls(), 1);
    EXPECT_EQ(keys::wait_key_calls(), 1);
    EXPECT_EQ(keys::waiting_at_wait_start(), 1);
}

}  // namespace
