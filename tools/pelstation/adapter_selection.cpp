// The batch's choice of adapters, as a function of the list and the options.
#include "adapter_selection.h"

#include <cstdio>
#include <cstring>

namespace {

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Equal but for the letters' case.
bool alike(const char* a, const char* b) {
    while (*a != '\0' && *b != '\0' &&
           (*a == *b || ((*a ^ *b) == 0x20 && ((*a | 0x20) >= 'a' && (*a | 0x20) <= 'z')))) {
        ++a;
        ++b;
    }
    return *a == '\0' && *b == '\0';
}

// A serial number asked for by name is tried even when the vendor's library
// could not list it: the open by serial number disturbs no other adapter,
// and the claim on the serial number keeps two runs off one adapter.
void add_asked_for(Selection* s, const BatchOptions& options) {
    for (int k = 0; k < options.serial_count && s->adapter_count < ADAPTER_LIST_CAPACITY; ++k) {
        bool listed = false;
        for (uint32_t i = 0; i < s->adapter_count; ++i) {
            listed = listed || same(s->adapters[i].serial, options.serials[k]);
        }
        if (listed) continue;
        AdapterEntry& e = s->adapters[s->adapter_count++];
        e = AdapterEntry{};
        std::snprintf(e.serial, sizeof e.serial, "%s", options.serials[k]);
        std::snprintf(e.path, sizeof e.path, "D2XX");
        std::snprintf(e.location, sizeof e.location, "-");
    }
}

bool chosen_by(const AdapterEntry& a, const BatchOptions& options) {
    // --all means the adapters of the devices meant, not a GPS or a console
    // cable that happens to be an FTDI one too.
    bool chosen = options.all &&
                  (options.match == nullptr || std::strstr(a.description, options.match) != nullptr);
    for (int k = 0; k < options.serial_count; ++k) chosen = chosen || same(options.serials[k], a.serial);
    return chosen;
}

Refusal refuse(Selection* s, Refusal refusal, uint32_t first, uint32_t second) {
    s->refusal = refusal;
    s->first = first;
    s->second = second;
    return refusal;
}

Refusal choose(Selection* s, const BatchOptions& options) {
    // "Every adapter" would be those of ftdi_sio alone, and the run would end
    // as if it had updated them all.
    if (s->vendor_busy && options.all) return refuse(s, Refusal::VendorBusyAll, 0, 0);
    if (s->vendor_busy) add_asked_for(s, options);
    for (uint32_t i = 0; i < s->adapter_count; ++i) {
        const AdapterEntry& a = s->adapters[i];
        if (!chosen_by(a, options)) continue;
        if (a.serial[0] == '\0') return refuse(s, Refusal::NoSerial, i, 0);
        for (int k = 0; k < s->chosen_count; ++k) {
            // A batch of other adapters too is refused whole, not only these two.
            if (same(a.serial, s->adapters[s->chosen[k]].serial)) {
                return refuse(s, Refusal::SharedSerial, s->chosen[k], i);
            }
        }
        if (s->chosen_count == MAX_DEVICES) return refuse(s, Refusal::TooMany, 0, 0);
        s->chosen[s->chosen_count++] = i;
    }
    for (int k = 0; k < options.serial_count; ++k) {
        bool found = false;
        for (int c = 0; c < s->chosen_count; ++c) {
            found = found || same(s->adapters[s->chosen[c]].serial, options.serials[k]);
        }
        if (found) continue;
        // Serial numbers are compared as given; one that differs only in the
        // letters' case is named, not taken.
        s->serial = k;
        for (uint32_t i = 0; i < s->adapter_count && s->alike < 0; ++i) {
            if (alike(s->adapters[i].serial, options.serials[k])) s->alike = static_cast<int>(i);
        }
        return refuse(s, Refusal::SerialMissing, 0, 0);
    }
    if (s->chosen_count == 0) return refuse(s, Refusal::NoneFound, 0, 0);
    return Refusal::None;
}

}  // namespace

void select_adapters(const AdapterEntry* listed, uint32_t count, bool vendor_busy,
                     const BatchOptions& options, Selection* out) {
    *out = Selection{};
    out->adapter_count = count < ADAPTER_LIST_CAPACITY ? count : ADAPTER_LIST_CAPACITY;
    for (uint32_t i = 0; i < out->adapter_count; ++i) out->adapters[i] = listed[i];
    out->vendor_busy = vendor_busy;
    out->serial = out->alike = -1;
    choose(out, options);
}

int refusal_status(Refusal refusal) {
    switch (refusal) {
        case Refusal::None: return STATUS_DONE;
        case Refusal::TooMany: return STATUS_USAGE;
        case Refusal::VendorBusyAll:
        case Refusal::NoSerial:
        case Refusal::SharedSerial:
        case Refusal::SerialMissing:
        case Refusal::NoneFound: return STATUS_NO_ADAPTER;
    }
    return STATUS_NO_ADAPTER;
}
