// When the vendor library's FT_Open is called. Without a USB device
// filesystem FTDI's Linux library crashes in FT_Open, so its device list is
// asked first, and only then: making the list resets every adapter it finds.
// And only with the claim on the adapter, which another updater may hold.
// The library, the filesystem check and the system's fallback are stand-ins
// linked in place of the real ones. (A library without the list keeps the
// plain way. The simulated one has the list, which lists its adapters, so
// on a host without the filesystem its FT_Open is reached after it.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter/adapter_choice.h"
#include "adapter/d2xx.h"
#include "adapter/d2xx_fallback.h"
#include "adapter/usb_fs.h"
#include "adapter/vendor_claim.h"
#include "platform/dynlib.h"

namespace {

bool fs_usable = true;
bool claim_free = true;
FT_STATUS library_status = FT_OK;  // what the library's list and open return
std::vector<std::string> calls;
std::vector<bool> library_loads;  // each load of the library: from the system folder only?

FT_STATUS fake_open(int, FT_HANDLE* h) {
    calls.push_back("FT_Open");
    *h = reinterpret_cast<FT_HANDLE>(0x51);
    return library_status;
}
FT_STATUS fake_list(uint32_t* n) {
    calls.push_back("FT_CreateDeviceInfoList");
    *n = library_status == FT_OK ? 1 : 0;
    return library_status;
}
FT_STATUS fake_handle(FT_HANDLE) { return FT_OK; }
FT_STATUS fake_open_ex(void* what, uint32_t how, FT_HANDLE* h) {
    calls.push_back("FT_OpenEx " + std::to_string(how) + " " + static_cast<const char*>(what));
    *h = reinterpret_cast<FT_HANDLE>(0x52);
    return library_status;
}

template <typename Fn>
void* address(Fn fn) {
    void* a;
    std::memcpy(&a, &fn, sizeof a);
    return a;
}

}  // namespace

bool usb_device_fs_usable() { return fs_usable; }
bool vendor_claim() {
    calls.push_back("claim");
    return claim_free;
}
void vendor_unclaim() { calls.push_back("unclaim"); }
const D2xxFallback* d2xx_fallback() { return nullptr; }
void* dynlib_open_d2xx(bool system_folder_only) {
    library_loads.push_back(system_folder_only);
    return &calls;
}
void* dynlib_symbol(void*, const char* name) {
    if (std::strcmp(name, "FT_Open") == 0) return address(fake_open);
    if (std::strcmp(name, "FT_CreateDeviceInfoList") == 0) return address(fake_list);
    if (std::strcmp(name, "FT_SetLatencyTimer") == 0) return nullptr;
    if (std::strcmp(name, "FT_OpenEx") == 0) return address(fake_open_ex);
    return address(fake_handle);  // the others are not called here
}

// This test's build has two maker's keys (doubles/test_maker_keys.cpp): the
// library is asked for from the system's folder only, once.
TEST(VendorOpen, LibraryFromTheSystemFolderOnlyWhenBuiltWithKeys) {
    fs_usable = true;
    claim_free = false;
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(0, &h), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(FT_Open(0, &h), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(library_loads, std::vector<bool>{true});
}

TEST(VendorOpen, OnlyWhereItCannotCrashAndWithTheClaim) {
    struct Case {
        const char* what;
        bool fs_usable, claim_free;
        FT_STATUS library_status;
        std::vector<std::string> calls;
        FT_STATUS open_status;
    } cases[] = {
        // The usual case: no list, which would reset adapters in use.
        {"filesystem there", true, true, FT_OK, {"claim", "FT_Open"}, FT_OK},
        {"no filesystem, libusb did not start", false, true, 18, {"FT_CreateDeviceInfoList"},
         FT_DEVICE_NOT_FOUND},
        {"no filesystem, the library lists all the same", false, true, FT_OK,
         {"FT_CreateDeviceInfoList", "claim", "FT_Open"}, FT_OK},
        {"another updater holds the adapter", true, false, FT_OK, {"claim"}, FT_DEVICE_NOT_OPENED},
        {"the open fails", true, true, FT_DEVICE_NOT_FOUND, {"claim", "FT_Open", "unclaim"},
         FT_DEVICE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs_usable = c.fs_usable;
        claim_free = c.claim_free;
        library_status = c.library_status;
        calls.clear();
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_Open(0, &h), c.open_status);
        EXPECT_EQ(calls, c.calls);
        if (c.open_status == FT_OK) FT_Close(h);
    }
}

// A chosen adapter is opened by its serial number, never as device 0. (Last:
// the choice holds for the rest of the process.)
TEST(VendorOpen, ByTheChosenSerialNumberOnly) {
    fs_usable = true;
    claim_free = true;
    library_status = FT_OK;
    ASSERT_TRUE(adapter_choose_serial("FT1A2B3C"));
    EXPECT_STREQ(adapter_chosen_serial(), "FT1A2B3C");
    struct Case {
        const char* what;
        FT_STATUS library_status;
        std::vector<std::string> calls;
        FT_STATUS open_status;
    } cases[] = {
        {"found", FT_OK, {"claim", "FT_OpenEx 1 FT1A2B3C"}, FT_OK},
        {"not there", FT_DEVICE_NOT_FOUND, {"claim", "FT_OpenEx 1 FT1A2B3C", "unclaim"},
         FT_DEVICE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        library_status = c.library_status;
        calls.clear();
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_Open(0, &h), c.open_status);
        EXPECT_EQ(calls, c.calls);
        if (c.open_status == FT_OK) FT_Close(h);
    }
    EXPECT_FALSE(adapter_choose_serial(""));
    EXPECT_FALSE(adapter_choose_serial("0123456789ABCDEF"));  // 16: longer than an adapter keeps
}
