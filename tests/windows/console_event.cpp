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
//   NAME PID not reached ERROR     no thread could be started in it
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>

namespace {

// The system's wait for a console process's handler on these events, and the
// status the process is ended with here (one no program of ours exits with).
constexpr DWORD HANDLER_LIMIT_MS = 5000;
constexpr UINT ENDED_BY_SYSTEM = 0xC000013A;  // STATUS_CONTROL_C_EXIT

constexpr DWORD MAX_PROCESSES = 256;

struct Process {
    DWORD pid;
    ULONGLONG start;  // creation time, 0 when gone
    wchar_t name[MAX_PATH];
};

Process processes[MAX_PROCESSES];  // every process of the machine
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
    for (BOOL more = Process32FirstW(snapshot, &entry); more && process_count < MAX_PROCESSES;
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

// Whether a thread holds the process's PEB lock: 1, 0, or -1 when it cannot
// be told (the process is going).
int peb_lock_held(HANDLE process) {
    PROCESS_BASIC_INFORMATION info{};
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &info, sizeof info, nullptr) != 0) {
        return -1;
    }
    // FastPebLock, the PEB's eighth pointer-sized field on either width.
    void* lock = nullptr;
    RTL_CRITICAL_SECTION section{};
    if (!ReadProcessMemory(process, reinterpret_cast<BYTE*>(info.PebBaseAddress) + 7 * sizeof(void*),
                           &lock, sizeof lock, nullptr) ||
        lock == nullptr || !ReadProcessMemory(process, lock, &section, sizeof section, nullptr)) {
        return -1;
    }
    return section.OwningThread != nullptr ? 1 : 0;
}

enum class End { Itself, HandlerReturned, Limit };

// After the handler's thread has ended: that thread also ends when its
// process exits on its own, an exit the system's end must not be taken for.
// ExitProcess takes the PEB lock before it ends the other threads (the
// handler's among them) and keeps it until the process has gone: the lock
// seen free while the process runs means its handler returned.
End after_handler(HANDLE process, ULONGLONG deadline) {
    while (WaitForSingleObject(process, 1) == WAIT_TIMEOUT) {
        if (peb_lock_held(process) == 0) return End::HandlerReturned;
        if (GetTickCount64() >= deadline) return End::Limit;
    }
    return End::Itself;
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
        // A process on its way out takes no thread any more.
        const DWORD error = GetLastError();
        if (WaitForSingleObject(process, HANDLER_LIMIT_MS) == WAIT_OBJECT_0) {
            std::printf("gone\n");
        } else {
            std::printf("not reached %lu\n", error);
        }
        CloseHandle(process);
        return;
    }
    const ULONGLONG deadline = GetTickCount64() + HANDLER_LIMIT_MS;
    HANDLE waits[2] = {process, thread};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, HANDLER_LIMIT_MS);
    End end = End::Limit;
    if (woke == WAIT_OBJECT_0) end = End::Itself;
    if (woke == WAIT_OBJECT_0 + 1) end = after_handler(process, deadline);
    if (end == End::Itself) {
        GetExitCodeProcess(process, &status);
        std::printf("ended itself %lu\n", status);
    } else {
        TerminateProcess(process, ENDED_BY_SYSTEM);
        WaitForSingleObject(process, INFINITE);
        std::printf(end == End::HandlerReturned ? "ended by the system\n" : "ended at the limit\n");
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
    // Oldest first, as the host keeps them (the list's own order is no
    // guide: Windows gives it newest first).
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
