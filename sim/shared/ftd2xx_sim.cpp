// The simulated adapter as a D2XX library of its own: built as libftd2xx.so
// and FTD2XX.DLL, it is loaded by the unchanged updater in place of the
// vendor's. Time is real. The scenario comes from the file named by
// PELSIM_SCENARIO (a healthy device without it); every call is appended to
// the transcript file, and the flash is written out whenever the link closes
// and when the program ends. With `shared_adapter`, processes take turns at
// the one adapter as FTDI's driver has them do.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hold.h"

#include "model/adapter.h"
#include "model/scenario.h"

#ifdef _WIN32
#define SIM_EXPORT extern "C" __declspec(dllexport)
#define SIM_CALL __stdcall  // the vendor's convention on 32-bit Windows (names kept plain by --kill-at)
#else
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
#define SIM_CALL
#endif

namespace {

class RealClock : public sim::Clock {
public:
    uint64_t now_ns() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start_)
                                         .count());
    }
    void wait_until_ns(uint64_t t) override {
        std::this_thread::sleep_until(start_ + std::chrono::nanoseconds(t));
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

RealClock* real_clock;

// One adapter of the machine, with its device; on an adapter of several
// ports (FT2232, FT4232), one port, with its device.
struct Slot {
    std::string serial;
    std::string description;
    uint32_t type = 5;  // FT232R; an FT2232H's ports 6, an FT4232H's 7
    uint32_t id = 0x04036001;
    sim::Scenario scenario;
    sim::Adapter* model = nullptr;  // made at its first open in this process
    std::string hold_path;          // empty: held by nobody else (one adapter)
    intptr_t hold = -1;
    bool opened_before = false;
};

std::vector<Slot>* slots;
bool loaded = false;
bool broken = false;  // the adapters could not be read: no adapter at all
bool several = false;  // PELSIM_ADAPTERS: several adapters, each held by one process

void write_flash(Slot& slot) {
    if (slot.model == nullptr || slot.scenario.flash_path.empty()) return;
    const auto& flash = slot.model->device().flash();
    std::ofstream out(slot.scenario.flash_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    // What became of the device, for the demo's last line.
    if (std::FILE* f = std::fopen((slot.scenario.flash_path + ".state").c_str(), "w")) {
        std::fprintf(f, "erased %d\nblocks %u\n", slot.model->device().erased() ? 1 : 0,
                     slot.model->device().blocks_programmed());
        std::fclose(f);
    }
}

void write_all_flash() {
    for (Slot& slot : *slots) write_flash(slot);
}

void append_transcript(const Slot& slot, const sim::CallRecord& r) {
    if (slot.scenario.transcript_path.empty()) return;
    if (std::FILE* f = std::fopen(slot.scenario.transcript_path.c_str(), "a")) {
        std::fprintf(f, "%s\n", sim::Adapter::format(r).c_str());
        std::fclose(f);
    }
}

bool read_scenario(const std::string& path, sim::Scenario& scenario) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in || !sim::parse_scenario(text.str(), scenario, error)) {
        std::fprintf(stderr, "simulated FTD2XX: %s: %s\n", path.c_str(),
                     error.empty() ? "cannot be read" : error.c_str());
        return false;
    }
    if (scenario.transcript_path.empty()) scenario.transcript_path = path + ".log";
    if (scenario.flash_path.empty()) scenario.flash_path = path + ".flash";
    return true;
}

void make_model(Slot& slot) {
    slot.model = new sim::Adapter(*real_clock, slot.scenario);
    Slot* owner = &slot;
    slot.model->on_record = [owner](const sim::CallRecord& r) {
        append_transcript(*owner, r);
        if (r.name == "FT_Close") write_flash(*owner);
    };
}

// The adapters of PELSIM_ADAPTERS, one a line: "SERIAL SCENARIO [DESCRIPTION]",
// the scenario's path relative to the list's folder. An adapter of two or
// four ports (FT2232H, FT4232H) names a scenario for each port, separated by
// commas: "FTX1 a.txt,b.txt". As FTDI's library lists such an adapter, each
// port is an adapter of its own, its serial number and description followed
// by the port's letter: FTX1A "Dual RS232-HS A", FTX1B "Dual RS232-HS B".
bool read_adapters(const std::string& list) {
    std::ifstream in(list, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "simulated FTD2XX: %s: cannot be read\n", list.c_str());
        return false;
    }
    const size_t slash = list.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : list.substr(0, slash + 1);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        Slot slot;
        std::string scenario;
        if (!(words >> slot.serial)) continue;
        if (!(words >> scenario)) {
            std::fprintf(stderr, "simulated FTD2XX: %s: no scenario for %s\n", list.c_str(),
                         slot.serial.c_str());
            return false;
        }
        std::getline(words >> std::ws, slot.description);
        std::vector<std::string> ports;
        for (size_t from = 0;;) {
            const size_t comma = scenario.find(',', from);
            ports.push_back(scenario.substr(from, comma - from));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        if (ports.size() == 3 || ports.size() > 4) {
            std::fprintf(stderr, "simulated FTD2XX: %s: %s has %u ports; an adapter has 1, 2 "
                                 "or 4\n", list.c_str(), slot.serial.c_str(),
                         static_cast<unsigned>(ports.size()));
            return false;
        }
        if (slot.description.empty()) {
            slot.description = ports.size() == 1   ? "FT232R USB UART"
                               : ports.size() == 2 ? "Dual RS232-HS"
                                                   : "Quad RS232-HS";
        }
        if (ports.size() > 1) {
            slot.type = ports.size() == 2 ? 6 : 7;
            slot.id = ports.size() == 2 ? 0x04036010 : 0x04036011;
        }
        for (size_t k = 0; k < ports.size(); ++k) {
            const std::string& name = ports[k];
            if (name.empty()) {
                std::fprintf(stderr, "simulated FTD2XX: %s: an empty scenario for %s\n",
                             list.c_str(), slot.serial.c_str());
                return false;
            }
            Slot port = slot;
            if (ports.size() > 1) {
                const char letter = static_cast<char>('A' + k);
                port.serial += letter;
                port.description += std::string(" ") + letter;
            }
            const bool absolute = name[0] == '/' || name[0] == '\\' ||
                                  (name.size() > 1 && name[1] == ':');
            const std::string path = absolute ? name : folder + name;
            if (!read_scenario(path, port.scenario)) return false;
            port.hold_path = path + ".hold";
            slots->push_back(std::move(port));
        }
    }
    return true;
}

bool load() {
    if (loaded) return !broken;
    loaded = true;
    real_clock = new RealClock;
    slots = new std::vector<Slot>;
    if (const char* list = std::getenv("PELSIM_ADAPTERS"); list != nullptr && *list != '\0') {
        several = true;
        broken = !read_adapters(list);
    } else {
        // One adapter, the scenario from PELSIM_SCENARIO, its transcript
        // begun afresh as the library loads.
        Slot slot;
        slot.serial = "PELSIM0";
        slot.description = "FT232R USB UART";
        if (const char* path = std::getenv("PELSIM_SCENARIO"); path != nullptr && *path != '\0') {
            broken = !read_scenario(path, slot.scenario);
            if (!broken) std::remove(slot.scenario.transcript_path.c_str());
            slot.hold_path = slot.scenario.shared_adapter;
        }
        slots->push_back(std::move(slot));
        if (!broken) make_model(slots->front());
    }
    std::atexit(write_all_flash);
    return !broken;
}

// The model a call goes to: the slot whose handle it is. A handle no open
// gave goes to the first adapter's, which refuses it as the library does.
sim::Adapter* model_of(void*& h) {
    if (!load() || slots->empty()) return nullptr;
    for (Slot& slot : *slots) {
        if (h == &slot && slot.model != nullptr) {
            h = slot.model->open_handle();
            return slot.model;
        }
    }
    // Several adapters: no model of this process's is a stranger's to use.
    return several ? nullptr : slots->front().model;
}

uint32_t open_slot(size_t index, void** h) {
    Slot& slot = (*slots)[index];
    if (slot.model == nullptr) make_model(slot);
    if (!slot.hold_path.empty() && slot.hold < 0) {
        // Another process has the adapter: the library's "not opened".
        if (!slot.model->is_open()) {
            slot.hold = hold_take(slot.hold_path.c_str());
            if (slot.hold < 0) return sim::DEVICE_NOT_OPENED;
        }
    }
    if (several && !slot.opened_before) {
        slot.opened_before = true;
        std::remove(slot.scenario.transcript_path.c_str());
    }
    void* inner = nullptr;
    const uint32_t status = slot.model->open(0, &inner);
    if (status != sim::OK) {
        if (!slot.model->is_open()) {
            hold_release(slot.hold);
            slot.hold = -1;
        }
        return status;
    }
    *h = several ? static_cast<void*>(&slot) : inner;
    return status;
}

}  // namespace

// Not D2XX calls: the cable pulled, for tests that compare call sequences
// with the vendor's library, where the cable is pulled from outside.
SIM_EXPORT void pelsim_unplug() {
    if (!load()) return;
    for (Slot& slot : *slots) {
        if (slot.model != nullptr && (!several || slot.model->is_open())) {
            slot.model->unplug();
            return;
        }
    }
}

SIM_EXPORT uint32_t SIM_CALL FT_CreateDeviceInfoList(uint32_t* count) {
    *count = 0;
    if (!load()) return sim::OK;
    for (const Slot& slot : *slots) {
        if (slot.scenario.list_ms != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(slot.scenario.list_ms));
        }
        if (!slot.scenario.no_device) ++*count;
    }
    return sim::OK;
}

SIM_EXPORT uint32_t SIM_CALL FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type,
                                                    uint32_t* id, uint32_t* location, char* serial,
                                                    char* description, void** handle) {
    if (!load() || index >= slots->size()) return sim::DEVICE_NOT_FOUND;
    Slot& slot = (*slots)[index];
    const bool open_here = slot.model != nullptr && slot.model->is_open();
    *flags = open_here || (several && slot.hold < 0 && hold_busy(slot.hold_path.c_str())) ? 1 : 0;
    *type = slot.type;
    *id = slot.id;
    *location = 0x11 + static_cast<uint32_t>(index);
    std::snprintf(serial, 16, "%s", slot.serial.c_str());
    std::snprintf(description, 64, "%s", slot.description.c_str());
    *handle = open_here ? static_cast<void*>(&slot) : nullptr;
    return sim::OK;
}

SIM_EXPORT uint32_t SIM_CALL FT_OpenEx(void* what, uint32_t how, void** h) {
    if (!load()) return sim::DEVICE_NOT_FOUND;
    for (size_t i = 0; i < slots->size(); ++i) {
        const Slot& slot = (*slots)[i];
        if (slot.scenario.no_device) continue;
        const bool match =
            how == 1   ? slot.serial == static_cast<const char*>(what)
            : how == 2 ? slot.description == static_cast<const char*>(what)
            : how == 4 ? reinterpret_cast<uintptr_t>(what) == 0x11 + i
                       : false;
        if (match) return open_slot(i, h);
    }
    return sim::DEVICE_NOT_FOUND;
}

SIM_EXPORT uint32_t SIM_CALL FT_Open(int n, void** h) {
    if (!load()) return sim::DEVICE_NOT_FOUND;
    // Past the last adapter: the first one's model finds nothing, and says so
    // in its transcript.
    if (n < 0 || static_cast<size_t>(n) >= slots->size()) {
        void* none = nullptr;
        sim::Adapter* first = model_of(none);
        return first != nullptr ? first->open(n, h) : sim::DEVICE_NOT_FOUND;
    }
    if (!several && (*slots)[0].hold_path.empty()) return (*slots)[0].model->open(n, h);
    return open_slot(static_cast<size_t>(n), h);
}
SIM_EXPORT uint32_t SIM_CALL FT_Close(void* h) {
    Slot* slot = nullptr;
    if (load()) {
        for (Slot& s : *slots) {
            if (h == &s) slot = &s;
        }
        if (!several && !slots->empty()) slot = &slots->front();
    }
    sim::Adapter* a = model_of(h);
    const uint32_t status = a ? a->close(h) : sim::INVALID_HANDLE;
    // Closed: other processes may open it now.
    if (slot != nullptr && slot->model != nullptr && !slot->model->is_open()) {
        hold_release(slot->hold);
        slot->hold = -1;
    }
    if (slot != nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slot->scenario.close_ms));
    }
    return status;
}
SIM_EXPORT uint32_t SIM_CALL FT_ResetDevice(void* h) {
    sim::Adapter* a = model_of(h);
    return a ? a->reset_device(h) : sim::INVALID_HANDLE;
}
SIM_EXPORT uint32_t SIM_CALL FT_SetBaudRate(void* h, uint32_t baud) {
    sim::Adapter* a = model_of(h);
    return a ? a->set_baud_rate(h, baud) : sim::INVALID_HANDLE;
}
SIM_EXPORT uint32_t SIM_CALL FT_SetDataCharacteristics(void* h, uint8_t l, uint8_t s, uint8_t p) {
    sim::Adapter* a = model_of(h);
    return a ? a->set_data_characteristics(h, l, s, p) : sim::INVALID_HANDLE;
}
SIM_EXPORT uint32_t SIM_CALL FT_SetFlowControl(void* h, uint16_t m, uint8_t on, uint8_t off) {
    sim::Adapter* a = model_of(h);
    return a ? a->set_flow_control(h, m, on, off) : sim::INVALID_HANDLE;
}
SIM_EXPORT uint32_t SIM_CALL FT_SetChars(void* h, uint8_t ev, uint8_t ev_on, uint8_t er, uint8_t er_on) {
    sim::Adapter* a = model_of(h);
    return a ? a->set_chars(h, ev, ev_on, er, er_on) : sim::INVALID_HANDLE;
}
SIM_EXPORT uint32_t SIM_CALL FT_SetTimeouts(void* h, uint32_t r, uint32_t w) {
    sim::Adapter* a = model_of(h);
    return a ? a->set_timeouts(h, r, w) : sim::INVALID_HANDLE;
}
SIM_EXPORT uint32_t SIM_CALL FT_Purge(void* h, uint32_t mask) {
    sim::Adapter* a = model_of(h);
    return a ? a->purge(h, mask) : sim::INVALID_HANDLE;
}
SIM_EXPORT uint32_t SIM_CALL FT_SetLatencyTimer(void* h, uint8_t ms) {
    sim::Adapter* a = model_of(h);
    return a ? a->set_latency_timer(h, ms) : sim::INVALID_HANDLE;
}
SIM_EXPORT uint32_t SIM_CALL FT_GetLatencyTimer(void* h, uint8_t* ms) {
    sim::Adapter* a = model_of(h);
    return a ? a->get_latency_timer(h, ms) : sim::INVALID_HANDLE;
}
SIM_EXPORT uint32_t SIM_CALL FT_Read(void* h, void* buf, uint32_t n, uint32_t* done) {
    sim::Adapter* a = model_of(h);
    if (a == nullptr) {
        *done = 0;
        return sim::INVALID_HANDLE;
    }
    return a->read(h, buf, n, done);
}
SIM_EXPORT uint32_t SIM_CALL FT_Write(void* h, void* buf, uint32_t n, uint32_t* done) {
    sim::Adapter* a = model_of(h);
    if (a == nullptr) {
        *done = 0;
        return sim::INVALID_HANDLE;
    }
    return a->write(h, buf, n, done);
}
