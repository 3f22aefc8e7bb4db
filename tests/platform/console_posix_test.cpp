// The POSIX console's corners, each in a child process whose controlling
// terminal is a fresh pseudo-terminal (the console's state is once per
// process): a terminal that fails under the reader, the settings of the run,
// a program started meanwhile, the processor time of a wait, and a continue
// signal after the terminal has been given back.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <cstring>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "platform/console.h"

namespace {

constexpr tcflag_t KEY_MODE_LFLAGS = ICANON | ECHO | IEXTEN | ISIG;

struct ChildEnd {
    int status = -1;      // exit status, or 128 + signal; -1: killed for hanging
    double cpu_ms = 0;    // user and system time
};

class Console : public ::testing::Test {
protected:
    // Starts `child` in a new session on a new pseudo-terminal, with the
    // terminal's settings first set by `prepare` (from the test's side).
    void start(const std::function<int()>& child,
               const std::function<void(termios&)>& prepare = [](termios&) {}) {
        winsize size{30, 120, 0, 0};
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(ready[1]);
            char go;
            if (read(ready[0], &go, 1) != 1) _exit(120);
            std::exit(child());  // through exit(), which gives the terminal back
        }
        close(ready[0]);
        termios t{};
        tcgetattr(master_, &t);
        prepare(t);
        tcsetattr(master_, TCSANOW, &t);
        before_ = t;
        ASSERT_EQ(write(ready[1], "g", 1), 1);
        close(ready[1]);
    }
    termios settings() const {
        termios t{};
        tcgetattr(master_, &t);
        return t;
    }
    bool wait_for_key_mode() const {
        for (int i = 0; i < 500; ++i) {
            if ((settings().c_lflag & (ICANON | ECHO)) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void type(const char* keys) const {
        ASSERT_EQ(write(master_, keys, strlen(keys)), static_cast<ssize_t>(strlen(keys)));
    }
    // Waits up to `limit_ms` for the child; one that does not end is killed.
    ChildEnd finish(int limit_ms = 3000) {
        ChildEnd end;
        int status = 0;
        rusage usage{};
        for (int waited = 0;; waited += 10) {
            if (wait4(pid_, &status, WNOHANG, &usage) == pid_) break;
            if (waited >= limit_ms) {
                kill(pid_, SIGKILL);
                wait4(pid_, &status, 0, &usage);
                pid_ = -1;
                return end;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        end.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
        return end;
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    int master_ = -1;
    pid_t pid_ = -1;
    termios before_{};
};

// Child exit statuses.
constexpr int NO_ANSWER = 10;  // console_getch said no key can come
constexpr int GOT_KEY = 11;

int read_one_key() {
    console_open();
    const int key = console_getch();
    return key == KEY_UNAVAILABLE ? NO_ANSWER : key == 'k' ? GOT_KEY : 1;
}

TEST_F(Console, ATerminalThatFailsUnderTheReaderEndsTheWait) {
    // Closed: reads give end of file (the hang-up is ignored, as under
    // nohup, so only the reader can notice). Taken away (the program's group
    // put in the background with SIGTTIN ignored): reads fail with EIO, and
    // poll() keeps saying the typed key is there.
    struct Case {
        const char* what;
        bool close_master;
    };
    for (const Case& c : {Case{"terminal closed", true}, Case{"terminal taken away", false}}) {
        start([&] {
            signal(SIGHUP, SIG_IGN);
            signal(SIGTTIN, SIG_IGN);
            signal(SIGTTOU, SIG_IGN);
            if (!c.close_master) {
                // Another process group of this session gets the terminal
                // once the reader waits.
                const pid_t other = fork();
                if (other == 0) {
                    setpgid(0, 0);
                    pause();
                    _exit(0);
                }
                setpgid(other, other);
                std::thread([other] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
                    tcsetpgrp(tty, other);
                }).detach();
                const int result = read_one_key();
                kill(other, SIGKILL);
                return result;
            }
            return read_one_key();
        });
        ASSERT_TRUE(wait_for_key_mode()) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (c.close_master) {
            close(master_);
            master_ = -1;
        } else {
            type("k");
        }
        const ChildEnd end = finish();
        EXPECT_EQ(end.status, NO_ANSWER) << c.what;
        TearDown();
    }
}

TEST_F(Console, TheRunKeepsTheTerminalsOwnSettingsButTheKeyMode) {
    // Settings a new pseudo-terminal does not have: the run may change only
    // what single keys need, and must give back all of them.
    start(read_one_key, [](termios& t) {
        t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
        t.c_oflag |= OCRNL;
        t.c_iflag |= IUTF8 | IXANY;
        t.c_cc[VERASE] = 0x08;
        t.c_cc[VKILL] = 0x0b;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
    });
    ASSERT_TRUE(wait_for_key_mode());
    const termios run = settings();
    EXPECT_EQ(run.c_lflag, before_.c_lflag & ~KEY_MODE_LFLAGS);
    EXPECT_EQ(run.c_iflag, before_.c_iflag & ~static_cast<tcflag_t>(IXON));
    EXPECT_EQ(run.c_oflag, before_.c_oflag);
    EXPECT_EQ(run.c_cflag, before_.c_cflag);
    EXPECT_EQ(cfgetospeed(&run), static_cast<speed_t>(B9600));
    EXPECT_EQ(run.c_cc[VERASE], 0x08);
    EXPECT_EQ(run.c_cc[VKILL], 0x0b);
    EXPECT_EQ(run.c_cc[VMIN], 1);
    EXPECT_EQ(run.c_cc[VTIME], 0);
    type("k");
    EXPECT_EQ(finish().status, GOT_KEY);
    const termios after = settings();
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_oflag, before_.c_oflag);
    EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
}

TEST_F(Console, AProgramStartedDuringTheRunGetsNoHoldOfTheTerminal) {
    // Its standard streams go elsewhere; whatever else it holds on the
    // terminal it has inherited.
    char name[] = "/tmp/pel-console-XXXXXX";
    const int out = mkstemp(name);
    ASSERT_GE(out, 0);
    close(out);
    const std::string listing = name;
    start([&] {
        console_open();
        const int null = open("/dev/null", O_RDWR);
        const int file = open(listing.c_str(), O_WRONLY | O_TRUNC);
        dup2(null, 0);
        dup2(file, 1);
        dup2(file, 2);
        close(null);
        close(file);
        execl("/bin/ls", "ls", "-l", "/proc/self/fd/", static_cast<char*>(nullptr));
        return 127;
    });
    EXPECT_EQ(finish().status, 0);
    std::ifstream in(listing);
    std::stringstream text;
    text << in.rdbuf();
    unlink(name);
    EXPECT_NE(text.str().find("/dev/null"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("/dev/pts"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("/dev/tty"), std::string::npos) << text.str();
}

TEST_F(Console, WaitingForAKeyTakesNoProcessorTime) {
    start(read_one_key);
    ASSERT_TRUE(wait_for_key_mode());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    type("k");
    const ChildEnd end = finish();
    EXPECT_EQ(end.status, GOT_KEY);
    EXPECT_LT(end.cpu_ms, 200.0);  // a busy wait would take about the whole second
}

void continue_after_restore() { raise(SIGCONT); }

TEST_F(Console, AContinueAfterTheTerminalWasGivenBackLeavesItAlone) {
    // Exit gives the terminal back before the rest of the process ends (the
    // output buffered for a pipe is written out after it). A stop and
    // continue from outside in that time must not put the key mode back:
    // registered before console_open, this handler runs after its own.
    start([] {
        atexit(continue_after_restore);
        console_open();
        return 0;
    });
    EXPECT_EQ(finish().status, 0);
    const termios after = settings();
    EXPECT_EQ(after.c_lflag & KEY_MODE_LFLAGS, KEY_MODE_LFLAGS & before_.c_lflag);
    EXPECT_EQ(after.c_iflag & IXON, before_.c_iflag & IXON);
}

}  // namespace
