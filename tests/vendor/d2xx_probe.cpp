// Makes a sequence of D2XX calls on the library named and prints what each
// returned, so that the vendor's library and the simulated one can be held
// side by side. Usage: d2xx_probe LIBRARY STEP...; the steps are
//   list              FT_CreateDeviceInfoList        -> list S COUNT
//   open              FT_Open(0)                     -> open S
//   open2             FT_Open(0) again, second handle -> open2 S
//   close2            FT_Close on that second handle  -> close2 S
//   config:BAUD       the link's configuration calls -> config S S S S S S S
//   timeouts:MS       FT_SetTimeouts(MS, MS)         -> timeouts S
//   baud:B            FT_SetBaudRate(B)              -> baud S
//   write:HEX         FT_Write                       -> write S COUNT
//   read:N            FT_Read                        -> read S COUNT MS HEX
//   purge:MASK        FT_Purge                       -> purge S
//   latency:MS        FT_SetLatencyTimer             -> latency S
//   getlatency        FT_GetLatencyTimer             -> getlatency S VALUE
//   close             FT_Close                       -> close S MS
//   sleep:MS          a pause
//   unplug            the cable pulled: through the simulated library's own
//                     hook where it has one, otherwise by whoever runs this,
//                     told by the line "probe unplug" and answering with a line
// Every result line starts with "probe ". S is the status, MS the time the
// call took in milliseconds.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Handle = void*;
using Status = uint32_t;

void* library;

template <typename Fn>
Fn entry(const char* name) {
    void* address = dlsym(library, name);
    if (address == nullptr) {
        std::printf("probe missing %s\n", name);
        std::exit(2);
    }
    Fn fn;
    std::memcpy(&fn, &address, sizeof fn);
    return fn;
}

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

bool starts(const char* step, const char* name, const char** arg) {
    const size_t n = std::strlen(name);
    if (std::strncmp(step, name, n) != 0) return false;
    if (step[n] == '\0') {
        *arg = "";
        return true;
    }
    if (step[n] != ':') return false;
    *arg = step + n + 1;
    return true;
}

size_t parse_hex(const char* text, uint8_t* out, size_t size) {
    size_t n = 0;
    while (text[0] != '\0' && text[1] != '\0' && n < size) {
        char pair[3] = {text[0], text[1], '\0'};
        out[n++] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
        text += 2;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: d2xx_probe LIBRARY STEP...\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    library = dlopen(argv[1], RTLD_NOW);
    if (library == nullptr) {
        std::printf("probe dlopen %s\n", dlerror());
        return 2;
    }
    using OpenFn = Status (*)(int, Handle*);
    using HandleFn = Status (*)(Handle);
    using U32Fn = Status (*)(Handle, uint32_t);
    using TwoFn = Status (*)(Handle, uint32_t, uint32_t);
    using DataFn = Status (*)(Handle, uint8_t, uint8_t, uint8_t);
    using FlowFn = Status (*)(Handle, uint16_t, uint8_t, uint8_t);
    using CharsFn = Status (*)(Handle, uint8_t, uint8_t, uint8_t, uint8_t);
    using U8Fn = Status (*)(Handle, uint8_t);
    using GetU8Fn = Status (*)(Handle, uint8_t*);
    using TransferFn = Status (*)(Handle, void*, uint32_t, uint32_t*);

    Handle h = nullptr, h2 = nullptr;
    static uint8_t buffer[4096];
    for (int i = 2; i < argc; ++i) {
        const char* step = argv[i];
        const char* arg = nullptr;
        if (starts(step, "list", &arg)) {
            uint32_t n = 0xFFFFFFFF;
            const Status s = entry<Status (*)(uint32_t*)>("FT_CreateDeviceInfoList")(&n);
            std::printf("probe list %u %u\n", s, n);
        } else if (starts(step, "open2", &arg)) {
            std::printf("probe open2 %u\n", entry<OpenFn>("FT_Open")(0, &h2));
        } else if (starts(step, "open", &arg)) {
            std::printf("probe open %u\n", entry<OpenFn>("FT_Open")(0, &h));
        } else if (starts(step, "close2", &arg)) {
            std::printf("probe close2 %u\n", entry<HandleFn>("FT_Close")(h2));
        } else if (starts(step, "config", &arg)) {
            const uint32_t baud = static_cast<uint32_t>(std::strtoul(arg, nullptr, 10));
            std::printf("probe config %u %u %u %u %u %u %u\n", entry<HandleFn>("FT_ResetDevice")(h),
                        entry<U32Fn>("FT_SetBaudRate")(h, baud),
                        entry<DataFn>("FT_SetDataCharacteristics")(h, 8, 0, 0),
                        entry<FlowFn>("FT_SetFlowControl")(h, 0, 0, 0),
                        entry<CharsFn>("FT_SetChars")(h, 0, 0, 0, 0),
                        entry<TwoFn>("FT_SetTimeouts")(h, 300, 300),
                        entry<U32Fn>("FT_Purge")(h, 3));
        } else if (starts(step, "timeouts", &arg)) {
            const uint32_t ms = static_cast<uint32_t>(std::strtoul(arg, nullptr, 10));
            std::printf("probe timeouts %u\n", entry<TwoFn>("FT_SetTimeouts")(h, ms, ms));
        } else if (starts(step, "baud", &arg)) {
            const uint32_t baud = static_cast<uint32_t>(std::strtoul(arg, nullptr, 10));
            std::printf("probe baud %u\n", entry<U32Fn>("FT_SetBaudRate")(h, baud));
        } else if (starts(step, "write", &arg)) {
            const size_t n = parse_hex(arg, buffer, sizeof buffer);
            uint32_t done = 0xFFFFFFFF;
            const Status s = entry<TransferFn>("FT_Write")(h, buffer, static_cast<uint32_t>(n), &done);
            std::printf("probe write %u %u\n", s, done);
        } else if (starts(step, "read", &arg)) {
            const uint32_t n = static_cast<uint32_t>(std::strtoul(arg, nullptr, 10));
            uint32_t done = 0xFFFFFFFF;
            const double t0 = now_ms();
            const Status s = entry<TransferFn>("FT_Read")(h, buffer, n < sizeof buffer ? n : sizeof buffer, &done);
            const double took = now_ms() - t0;
            std::printf("probe read %u %u %.0f ", s, done, took);
            // The bytes, where the call says it delivered some.
            for (uint32_t k = 0; s == 0 && k < done && k < n && k < sizeof buffer; ++k) {
                std::printf("%02X", buffer[k]);
            }
            std::printf("\n");
        } else if (starts(step, "purge", &arg)) {
            const uint32_t mask = static_cast<uint32_t>(std::strtoul(arg, nullptr, 10));
            std::printf("probe purge %u\n", entry<U32Fn>("FT_Purge")(h, mask));
        } else if (starts(step, "latency", &arg)) {
            const uint8_t ms = static_cast<uint8_t>(std::strtoul(arg, nullptr, 10));
            std::printf("probe latency %u\n", entry<U8Fn>("FT_SetLatencyTimer")(h, ms));
        } else if (starts(step, "getlatency", &arg)) {
            uint8_t ms = 0xEE;
            const Status s = entry<GetU8Fn>("FT_GetLatencyTimer")(h, &ms);
            std::printf("probe getlatency %u %u\n", s, ms);
        } else if (starts(step, "close", &arg)) {
            const double t0 = now_ms();
            const Status s = entry<HandleFn>("FT_Close")(h);
            std::printf("probe close %u %.0f\n", s, now_ms() - t0);
        } else if (starts(step, "sleep", &arg)) {
            const long ms = std::strtol(arg, nullptr, 10);
            timespec t{ms / 1000, (ms % 1000) * 1000000L};
            nanosleep(&t, nullptr);
        } else if (starts(step, "unplug", &arg)) {
            void* hook = dlsym(library, "pelsim_unplug");
            if (hook != nullptr) {
                void (*unplug)();
                std::memcpy(&unplug, &hook, sizeof unplug);
                unplug();
            } else {
                std::printf("probe unplug\n");
                char line[16];
                if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
            }
        } else {
            std::printf("probe unknown step %s\n", step);
            return 2;
        }
    }
    return 0;
}
