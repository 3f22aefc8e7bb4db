// Which adapters a batch updates: from the adapters listed and the command
// line's choice to the devices chosen, or to why none is. No system call:
// the list is read before, the refusal is worded after.
#pragma once

#include <cstdint>

#include "adapter/adapter_list.h"
#include "station_batch.h"

enum class Refusal {
    None,
    VendorBusyAll,  // --all while an update holds adapters of the vendor's library
    NoSerial,       // a chosen adapter has no serial number: `first`
    SharedSerial,   // two chosen adapters share a serial number: `first`, `second`
    TooMany,        // more than MAX_DEVICES chosen
    SerialMissing,  // no adapter has serial number `serial`; `alike` differs in case alone
    NoneFound,      // nothing chosen
};

struct Selection {
    // The list, with the serial numbers asked for by name added when the
    // vendor's library could not be asked (path "D2XX", location "-").
    AdapterEntry adapters[ADAPTER_LIST_CAPACITY];
    uint32_t adapter_count;
    bool vendor_busy;
    uint32_t chosen[MAX_DEVICES];  // indexes into `adapters`, in the list's order
    int chosen_count;
    Refusal refusal;
    uint32_t first, second;        // the adapters a refusal names
    int serial;                    // SerialMissing: the option's index in `serials`
    int alike;                     // SerialMissing: an adapter's index, or -1
};

// Fills `out` from the `count` adapters listed (`vendor_busy`: the vendor's
// library could not be asked) and the options' --all, --match and --adapter.
void select_adapters(const AdapterEntry* listed, uint32_t count, bool vendor_busy,
                     const BatchOptions& options, Selection* out);

// The exit status that goes with a refusal (STATUS_DONE for none).
int refusal_status(Refusal refusal);
