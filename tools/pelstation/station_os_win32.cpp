// pelstation's system services on Windows: CreateProcess of this program with
// anonymous pipes, pipes polled with PeekNamedPipe, the requests to end as the
// stop (platform/end_request.h: the console's control events, held, for a
// closed window, until the batch has ended),
// the console's keyboard for the batch question.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/console_seen.h"
#include "platform/end_request.h"
#include "station_os.h"

struct StationChild {
    HANDLE process = nullptr;
    HANDLE to_child = nullptr;
    HANDLE from_child = nullptr;
    bool used = false;
};

namespace {

StationChild children[MAX_DEVICES];

// A free handle, or nullptr when MAX_DEVICES children run.
StationChild* free_child() {
    for (StationChild& c : children) {
        if (!c.used) return &c;
    }
    return nullptr;
}
HANDLE report = INVALID_HANDLE_VALUE;

// Whether the file open at `file` is a reparse point (a symbolic link, a
// junction): opened with FILE_FLAG_OPEN_REPARSE_POINT, it is the link itself.
bool is_reparse_point(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    return !GetFileInformationByHandle(file, &info) ||
           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Appends one argument to a command line, quoted as the C runtime parses it.
void append_argument(char* line, size_t size, const char* arg) {
    size_t at = std::strlen(line);
    auto put = [&](char c) {
        if (at + 1 < size) line[at++] = c;
    };
    if (at > 0) put(' ');
    put('"');
    size_t backslashes = 0;
    for (const char* p = arg; *p != '\0'; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        const size_t times = *p == '"' ? backslashes * 2 + 1 : backslashes;
        for (size_t i = 0; i < times; ++i) put('\\');
        backslashes = 0;
        put(*p);
    }
    for (size_t i = 0; i < backslashes * 2; ++i) put('\\');
    put('"');
    line[at] = '\0';
}

}  // namespace

void os_init() { end_requests_catch(); }

int os_stop_count() { return end_requests_seen(); }

StationChild* os_spawn(const char* const* args) {
    StationChild* child = free_child();
    if (child == nullptr) return nullptr;
    char self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    static char line[8192];
    line[0] = '\0';
    append_argument(line, sizeof line, self);
    for (int i = 0; args[i] != nullptr; ++i) append_argument(line, sizeof line, args[i]);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
        CloseHandle(in_read);
        CloseHandle(in_write);
        return nullptr;
    }
    // Only the child's ends go to the child.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in_read;
    start.hStdOutput = out_write;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessA(self, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &info);
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (!started) {
        CloseHandle(in_write);
        CloseHandle(out_read);
        return nullptr;
    }
    CloseHandle(info.hThread);
    *child = StationChild{info.hProcess, in_write, out_read, true};
    return child;
}

int os_read(StationChild* child, char* buffer, int size) {
    StationChild& c = *child;
    if (c.from_child == nullptr) return -1;
    DWORD waiting = 0;
    if (!PeekNamedPipe(c.from_child, nullptr, 0, nullptr, &waiting, nullptr)) {
        CloseHandle(c.from_child);
        c.from_child = nullptr;
        return -1;
    }
    if (waiting == 0) return 0;
    DWORD got = 0;
    const DWORD want = waiting < static_cast<DWORD>(size) ? waiting : static_cast<DWORD>(size);
    if (!ReadFile(c.from_child, buffer, want, &got, nullptr) || got == 0) {
        CloseHandle(c.from_child);
        c.from_child = nullptr;
        return -1;
    }
    return static_cast<int>(got);
}

bool os_send(StationChild* child, char byte) {
    StationChild& c = *child;
    DWORD put = 0;
    return c.to_child != nullptr && WriteFile(c.to_child, &byte, 1, &put, nullptr) && put == 1;
}

void os_kill(StationChild* child) {
    if (child->process != nullptr) TerminateProcess(child->process, 1);
}

ChildEnd os_finish(StationChild* child) {
    StationChild& c = *child;
    if (c.to_child != nullptr) CloseHandle(c.to_child);
    if (c.from_child != nullptr) CloseHandle(c.from_child);
    c.to_child = c.from_child = nullptr;
    WaitForSingleObject(c.process, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(c.process, &status);
    CloseHandle(c.process);
    c = StationChild{};
    return ChildEnd{static_cast<int>(status), -1};
}

void os_wait(StationChild* const* waited, int count, uint32_t ms) {
    // Anonymous pipes cannot be waited on: they are looked at every 10 ms.
    // A stop wakes the wait once, not every time after.
    static int stops_seen = 0;
    const ULONGLONG end = GetTickCount64() + ms;
    while (end_requests_seen() == stops_seen && GetTickCount64() < end) {
        for (int i = 0; i < count; ++i) {
            if (waited[i] == nullptr || waited[i]->from_child == nullptr) continue;
            const StationChild& c = *waited[i];
            DWORD waiting = 0;
            if (!PeekNamedPipe(c.from_child, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0) {
                return;
            }
        }
        Sleep(10);
    }
    stops_seen = end_requests_seen();
}

bool os_terminal() {
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode) != 0;
    CloseHandle(in);
    // A console no one sees (started hidden, a scheduled task's) is no place
    // for a question: it would wait unseen.
    return console && console_seen();
}

bool os_progress_on_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool os_ask_yes(const char* question) {
    std::fputs(question, stderr);
    std::fflush(stderr);
    for (;;) {
        if (end_requests_seen() != 0) return false;
        if (!_kbhit()) {
            Sleep(20);
            continue;
        }
        const int key = _getch();
        if (key == 'y' || key == 'Y') {
            std::fputs("Y\n", stderr);
            return true;
        }
        if (key == 'n' || key == 'N' || key == 3 || key == 27) {
            std::fputs("N\n", stderr);
            return false;
        }
    }
}

uint64_t os_now_ms() { return GetTickCount64(); }

void os_utc_time(char* text, size_t size) {
    SYSTEMTIME t{};
    GetSystemTime(&t);
    std::snprintf(text, size, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
}

unsigned long os_process_id() { return GetCurrentProcessId(); }

void os_host_name(char* text, size_t size) {
    if (size == 0) return;
    DWORD length = static_cast<DWORD>(size);
    if (!GetComputerNameExA(ComputerNameDnsHostname, text, &length)) text[0] = '\0';
}

bool os_report_open(const char* path, char* why, size_t size) {
    // The reparse point itself is opened, never what it points to.
    report = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (report != INVALID_HANDLE_VALUE) {
        if (!is_reparse_point(report)) return true;
        CloseHandle(report);
        report = INVALID_HANDLE_VALUE;
        std::snprintf(why, size, "it is a symbolic link, which pelstation does not follow; name "
                                 "the file itself");
        return false;
    }
    const DWORD error = GetLastError();
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                       why, static_cast<DWORD>(size), nullptr) == 0) {
        std::snprintf(why, size, "error %lu", static_cast<unsigned long>(error));
    }
    // FormatMessage ends its text with a line end.
    for (size_t n = std::strlen(why); n > 0 && (why[n - 1] == '\n' || why[n - 1] == '\r' ||
                                               why[n - 1] == ' ' || why[n - 1] == '.');) {
        why[--n] = '\0';
    }
    return false;
}

bool os_report_append(const char* line) {
    if (report == INVALID_HANDLE_VALUE) return false;
    // Where the line begins, so that a part of it written (the disk filled
    // up) is cut off again and the next line starts on a line of its own.
    LARGE_INTEGER before{};
    const bool sized = SetFilePointerEx(report, LARGE_INTEGER{}, &before, FILE_END) != 0;
    const DWORD length = static_cast<DWORD>(std::strlen(line));
    DWORD put = 0;
    const bool whole = WriteFile(report, line, length, &put, nullptr) && put == length;
    if (whole && FlushFileBuffers(report)) return true;
    if (put > 0 && sized && SetFilePointerEx(report, before, nullptr, FILE_BEGIN)) {
        SetEndOfFile(report);
    }
    return false;
}

std::FILE* os_log_open(const char* path) {
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    if (is_reparse_point(file) || GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* log = _fdopen(fd, "ab");
    if (log == nullptr) _close(fd);
    return log;
}

bool os_folder_writable(const char* dir) {
    static char probe[32768 + 64];
    // A name taken already (a file or a link left there by anyone) is never
    // opened: the next one is tried. The file goes when its handle closes.
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        std::snprintf(probe, sizeof probe, "%s\\.pelstation-%lu-%u.probe", dir,
                      static_cast<unsigned long>(GetCurrentProcessId()), attempt);
        HANDLE file = CreateFileA(probe, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT |
                                      FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}
