// The claim on Windows: a named mutex, owned from before the first open until
// the process ends (Windows lets go of it then, also after a crash). FTDI's
// driver lets one process have the adapter at a time, but a run lets go of it
// between the handshake and the bootloader's rate, and a second run started
// meanwhile (a second double-click) would take it then. "Global\" reaches the
// runs of every session on the machine, as the adapter does. The updater
// always opens device 0, so one name is the claim for the whole machine; a
// claim per adapter would put the adapter's serial number into the name.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "adapter/vendor_claim.h"

namespace {

const wchar_t CLAIM_NAME[] = L"Global\\pelupdate.ftdi-device-0";

HANDLE claim = nullptr;
bool fresh = false;  // taken by the last vendor_claim

}  // namespace

bool vendor_claim() {
    fresh = false;
    if (claim != nullptr) return true;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, CLAIM_NAME);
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
