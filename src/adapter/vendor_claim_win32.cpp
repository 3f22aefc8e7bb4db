// The claim on Windows: a named mutex, owned from before the first open until
// the process ends (Windows lets go of it then, also after a crash). FTDI's
// driver lets one process have the adapter at a time, but a run lets go of it
// between the handshake and the bootloader's rate, and a second run started
// meanwhile (a second double-click) would take it then. "Global\" reaches the
// runs of every session on the machine, as the adapter does. Without a chosen
// adapter the updater opens device 0, so one name is the claim for the whole
// machine; a run on an adapter chosen by serial number claims a name of that
// serial number only, so that runs on different adapters go side by side.
// Unlike Linux's lock, a name cannot be held shared: a whole-machine run and
// a chosen one do not keep each other out of their pauses here, and only the
// driver's own exclusive open stands between them.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>

#include "adapter/adapter_choice.h"
#include "adapter/vendor_claim.h"

namespace {

const wchar_t CLAIM_NAME[] = L"Global\\pelupdate.ftdi-device-0";
// Followed by the chosen serial number in hexadecimal: any byte of it is then
// allowed in the name, backslashes included.
const wchar_t SERIAL_CLAIM_PREFIX[] = L"Global\\pelupdate.ftdi-serial-";

HANDLE claim = nullptr;
bool fresh = false;  // taken by the last vendor_claim

}  // namespace

bool vendor_claim() {
    fresh = false;
    if (claim != nullptr) return true;
    wchar_t name[sizeof SERIAL_CLAIM_PREFIX / sizeof(wchar_t) + 2 * SERIAL_CAPACITY] = {};
    std::wcscpy(name, CLAIM_NAME);
    if (const char* serial = adapter_chosen_serial(); serial != nullptr) {
        std::wcscpy(name, SERIAL_CLAIM_PREFIX);
        size_t at = std::wcslen(name);
        for (const char* c = serial; *c != '\0' && c < serial + SERIAL_CAPACITY; ++c) {
            static const wchar_t HEX[] = L"0123456789abcdef";
            name[at++] = HEX[static_cast<unsigned char>(*c) >> 4];
            name[at++] = HEX[static_cast<unsigned char>(*c) & 0xF];
        }
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    // Not made at all (no rights to the name): no claim to take, as when
    // there was none before.
    if (mutex == nullptr) return true;
    // Ownership, at once or not at all; one left by a run that ended without
    // letting go (abandoned) is free.
    const DWORD got = WaitForSingleObject(mutex, 0);
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return false;
    }
    claim = mutex;
    fresh = true;
    return true;
}

void vendor_unclaim() {
    if (!fresh) return;
    ReleaseMutex(claim);
    CloseHandle(claim);
    claim = nullptr;
    fresh = false;
}
