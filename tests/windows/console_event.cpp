// Test tool for the Windows build under Wine: gives a program and the
// processes it started in its console a closed window, a logoff or a
// shutdown as Windows gives them. Windows's console host goes through the
// console's processes, oldest first; for each, the system starts a thread in
// it at kernelbase's CtrlRoutine with the event as its parameter, which calls
// the process's handlers; once that thread has ended (the handler returned),
// or after 5 s (the system's limit for these events), the system ends the
// process. Wine has the same CtrlRoutine, which returns once a handler has
// said TRUE without ending anything: this tool does the system's part.
//   console_event close|logoff|shutdown NAME.exe
// The oldest process named NAME, and every process of its console started
// after it, get the event in turn. (What started the program, older, is left
// out: under Wine its launcher, start.exe, stands for the shell.) One line
// per process, oldest first:
//   NAME PID ended itself STATUS   it ended while its handler still held it
//   NAME PID ended by the system   its handler returned while it still ran
//   NAME PID ended at the limit    its handler held it past the limit
//   NAME PID gone                  it ended before its turn came
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>

namespace {

// The system's wait for a console process's handler on these events, and the
// status it ends the process with (a console process ended by its window
// closing ends with it).
constexpr DWORD HANDLER_LIMIT_MS = 5000;
constexpr UINT ENDED_BY_SYSTEM = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// A handler's thread also ends when its process exits on its own: every
// thread but the exiting one is ended first, then the libraries let go and
// the process ends. One still running this long after its handler's thread
// ended was not exiting: its handler returned.
constexpr DWORD EXIT_SETTLE_MS = 250;

struct Process {
    DWORD pid;
    ULONGLONG start;  // creation time, 0 when gone
    wchar_t name[MAX_PATH];
};

Process processes[64];  // every process of the machine
DWORD process_count = 0;

ULONGLONG started(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return 0;
    FILETIME created, exited, kernel, user;
    ULONGLONG start = 0;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        start = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
    CloseHandle(process);
    return start;
}

void list_processes() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && process_count < 64;
         more = Process32NextW(snapshot, &entry)) {
        Process& p = processes[process_count++];
        p.pid = entry.th32ProcessID;
        p.start = started(p.pid);
        std::wcsncpy(p.name, entry.szExeFile, MAX_PATH - 1);
        p.name[MAX_PATH - 1] = L'\0';
    }
    CloseHandle(snapshot);
}

const Process* find(DWORD pid) {
    for (DWORD i = 0; i < process_count; ++i) {
        if (processes[i].pid == pid) return &processes[i];
    }
    return nullptr;
}

// Where kernelbase.dll is loaded in process `pid`, or null.
BYTE* kernelbase_in(DWORD pid) {
    BYTE* base = nullptr;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
    MODULEENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szModule, L"kernelbase.dll") == 0) base = entry.modBaseAddr;
    }
    CloseHandle(snapshot);
    return base;
}

// The event to one process, and the system's end of it after.
void deliver(const Process& p, DWORD event) {
    std::printf("%ls %lu ", p.name, p.pid);
    HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                     PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE |
                                     PROCESS_TERMINATE | SYNCHRONIZE,
                                 FALSE, p.pid);
    DWORD status = 0;
    if (process == nullptr || !GetExitCodeProcess(process, &status) || status != STILL_ACTIVE) {
        std::printf("gone\n");
        if (process != nullptr) CloseHandle(process);
        return;
    }
    // The routine at the same offset in the process's copy of the library.
    HMODULE own = GetModuleHandleW(L"kernelbase.dll");
    BYTE* own_routine = reinterpret_cast<BYTE*>(GetProcAddress(own, "CtrlRoutine"));
    BYTE* base = kernelbase_in(p.pid);
    HANDLE thread = nullptr;
    if (own_routine != nullptr && base != nullptr) {
        auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
            base + (own_routine - reinterpret_cast<BYTE*>(own)));
        thread = CreateRemoteThread(process, nullptr, 0, routine,
                                    reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0,
                                    nullptr);
    }
    if (thread == nullptr) {
        std::printf("not reached %lu\n", GetLastError());
        CloseHandle(process);
        return;
    }
    HANDLE waits[2] = {process, thread};
    DWORD woke = WaitForMultipleObjects(2, waits, FALSE, HANDLER_LIMIT_MS);
    const char* how = "ended at the limit";
    if (woke == WAIT_OBJECT_0 + 1) {
        how = "ended by the system";
        if (WaitForSingleObject(process, EXIT_SETTLE_MS) == WAIT_OBJECT_0) woke = WAIT_OBJECT_0;
    }
    if (woke == WAIT_OBJECT_0) {
        GetExitCodeProcess(process, &status);
        std::printf("ended itself %lu\n", status);
    } else {
        TerminateProcess(process, ENDED_BY_SYSTEM);
        WaitForSingleObject(process, INFINITE);
        std::printf("%s\n", how);
    }
    CloseHandle(thread);
    CloseHandle(process);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    DWORD event = 0;
    if (argc == 3 && std::wcscmp(argv[1], L"close") == 0) {
        event = CTRL_CLOSE_EVENT;
    } else if (argc == 3 && std::wcscmp(argv[1], L"logoff") == 0) {
        event = CTRL_LOGOFF_EVENT;
    } else if (argc == 3 && std::wcscmp(argv[1], L"shutdown") == 0) {
        event = CTRL_SHUTDOWN_EVENT;
    } else {
        std::fprintf(stderr, "usage: console_event close|logoff|shutdown NAME.exe\n");
        return 2;
    }
    _setmode(_fileno(stdout), _O_BINARY);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    list_processes();
    const Process* program = nullptr;
    for (DWORD i = 0; i < process_count; ++i) {
        const Process& p = processes[i];
        if (_wcsicmp(p.name, argv[2]) == 0 && p.start != 0 &&
            (program == nullptr || p.start < program->start)) {
            program = &p;
        }
    }
    if (program == nullptr) {
        std::printf("no process\n");
        return 1;
    }
    // The console's processes, as its host knows them: attached to it.
    FreeConsole();
    if (!AttachConsole(program->pid)) {
        std::printf("attach failed %lu\n", GetLastError());
        return 1;
    }
    DWORD listed[64];
    const DWORD count = GetConsoleProcessList(listed, 64);
    FreeConsole();
    if (count == 0 || count > 64) {
        std::printf("no process list\n");
        return 1;
    }
    // Oldest first, as the host keeps them (the list's own order differs:
    // newest first on Windows, oldest first on Wine).
    const Process* order[64];
    DWORD n = 0;
    for (DWORD i = 0; i < count; ++i) {
        const Process* p = find(listed[i]);
        if (p != nullptr && p->pid != GetCurrentProcessId() && p->start >= program->start) {
            order[n++] = p;
        }
    }
    std::sort(order, order + n, [](const Process* a, const Process* b) { return a->start < b->start; });
    for (DWORD i = 0; i < n; ++i) deliver(*order[i], event);
    return 0;
}
