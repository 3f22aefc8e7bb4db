// Test tool for the Windows build under Wine: the programs' D2XX layer in a
// program built with TEST_KEY_COUNT maker's keys (this tool's, linked in place
// of the build's) asks for the adapter list, which loads FTD2XX.DLL; prints
// the full path of the FTD2XX.DLL then loaded, or "none".
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "adapter/adapter_list.h"
#include "image/maker_keys.h"

extern const uint8_t MAKER_KEYS[1][ED25519_KEY_LENGTH] = {{0x3d, 0x40, 0x17, 0xc3}};
extern const uint32_t MAKER_KEY_COUNT = TEST_KEY_COUNT;

int wmain() {
    static AdapterEntry list[ADAPTER_LIST_CAPACITY];
    bool busy = false;
    d2xx_vendor_list(list, ADAPTER_LIST_CAPACITY, &busy);
    HMODULE library = GetModuleHandleW(L"FTD2XX.DLL");
    wchar_t path[MAX_PATH + 1];
    if (library == nullptr || GetModuleFileNameW(library, path, MAX_PATH) == 0) {
        std::printf("none\n");
    } else {
        std::printf("%ls\n", path);
    }
    return 0;
}
