// Test tool for the Windows build under Wine: reads or types into the
// console of another program, as the console keyboard would, or reports the
// console it shares with the programs run before it.
//   console_key NAME.exe          prints the input mode of NAME's console, then
//                                 types Ctrl+C there as a key press
//   console_key NAME.exe --mode   only prints that mode
//   console_key NAME.exe --screen prints the text of NAME's console window, up
//                                 to the cursor's line, trailing blanks cut
//   console_key --self            prints the input mode of its own console and
//                                 the number of input records still waiting
//   console_key --start HOW NAME.exe
//                                 starts NAME in a new console that no one can
//                                 see (HOW: hidden, a window started hidden as
//                                 a launcher may; nowindow, a console without
//                                 a window), waits up to 20 s for it to end and
//                                 prints "ended STATUS" or "still running"
//                                 (then ends it)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

namespace {

DWORD find_process(const wchar_t* exe_name) {
    DWORD pid = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, exe_name) == 0) pid = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return pid;
}

HANDLE console_input() {
    return CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// The lines of the attached console's window, as UTF-8, one per line.
int print_screen() {
    HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(output, &info)) {
        std::printf("no screen %lu\n", GetLastError());
        return 1;
    }
    static wchar_t row[1024];
    static char text[4096];
    const SHORT width = info.dwSize.X < 1024 ? info.dwSize.X : 1024;
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterW(output, row, width, COORD{0, y}, &got)) return 1;
        while (got > 0 && row[got - 1] == L' ') --got;
        const int length = WideCharToMultiByte(CP_UTF8, 0, row, static_cast<int>(got), text,
                                               sizeof text, nullptr, nullptr);
        std::printf("%.*s\n", length, text);
    }
    return 0;
}

int start_unseen(const wchar_t* how, wchar_t* command) {
    STARTUPINFOW start{};
    start.cb = sizeof start;
    DWORD flags = CREATE_NEW_CONSOLE;
    if (std::wcscmp(how, L"hidden") == 0) {
        start.dwFlags = STARTF_USESHOWWINDOW;
        start.wShowWindow = SW_HIDE;
    } else if (std::wcscmp(how, L"nowindow") == 0) {
        flags = CREATE_NO_WINDOW;
    } else {
        std::fprintf(stderr, "--start hidden|nowindow\n");
        return 2;
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, flags, nullptr, nullptr, &start,
                        &process)) {
        std::printf("start failed %lu\n", GetLastError());
        return 1;
    }
    if (WaitForSingleObject(process.hProcess, 20000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        std::printf("still running\n");
        return 0;
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    std::printf("ended %lu\n", status);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_key NAME.exe [--mode] | --self\n");
        return 2;
    }
    if (std::wcscmp(argv[1], L"--start") == 0 && argc == 4) return start_unseen(argv[2], argv[3]);
    if (std::wcscmp(argv[1], L"--self") == 0) {
        HANDLE input = console_input();
        DWORD mode = 0, waiting = 0;
        if (!GetConsoleMode(input, &mode) || !GetNumberOfConsoleInputEvents(input, &waiting)) return 1;
        std::printf("mode 0x%lx waiting %lu", mode, waiting);
        return 0;
    }
    const DWORD pid = find_process(argv[1]);
    if (pid == 0) {
        std::printf("no process\n");
        return 1;
    }
    FreeConsole();
    if (!AttachConsole(pid)) {
        std::printf("attach failed %lu\n", GetLastError());
        return 1;
    }
    if (argc > 2 && std::wcscmp(argv[2], L"--screen") == 0) return print_screen();
    HANDLE input = console_input();
    DWORD mode = 0;
    GetConsoleMode(input, &mode);
    std::printf("mode 0x%lx\n", mode);  // standard output is still the caller's
    if (argc > 2) return 0;
    // Key-down and key-up, as a keyboard sends them.
    INPUT_RECORD records[2] = {};
    for (int i = 0; i < 2; ++i) {
        KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        records[i].EventType = KEY_EVENT;
        key.bKeyDown = i == 0;
        key.wRepeatCount = 1;
        key.wVirtualKeyCode = 'C';
        key.wVirtualScanCode = 0x2e;
        key.uChar.UnicodeChar = 3;
        key.dwControlKeyState = LEFT_CTRL_PRESSED;
    }
    DWORD written = 0;
    if (!WriteConsoleInputW(input, records, 2, &written) || written != 2) {
        std::printf("write failed %lu\n", GetLastError());
        return 1;
    }
    return 0;
}
