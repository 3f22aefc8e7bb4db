// The D2XX calls in the browser, forwarded to the page's port (Web Serial,
// or the page's own FTDI driver over WebUSB). The page keeps the port and
// the D2XX meanings: a rate fixed when the port opens (so a new rate is a
// close and a reopen), reads that return when all bytes are there or the
// read timeout has passed, the latency timer where the port reaches the chip,
// and an unplugged port's I/O error. The handle is a number the page gives.
#include "adapter/d2xx.h"
#include "platform/page_import.h"

namespace {

using u32 = uint32_t;
u32 handle_id(FT_HANDLE h) { return static_cast<u32>(reinterpret_cast<uintptr_t>(h)); }

}  // namespace

PAGE_IMPORT("ft_open") u32 page_ft_open(int device_number, u32* handle);
PAGE_IMPORT("ft_close") u32 page_ft_close(u32 h);
PAGE_IMPORT("ft_reset_device") u32 page_ft_reset_device(u32 h);
PAGE_IMPORT("ft_set_baud_rate") u32 page_ft_set_baud_rate(u32 h, u32 baud);
PAGE_IMPORT("ft_set_data_characteristics")
u32 page_ft_set_data_characteristics(u32 h, u32 word_length, u32 stop_bits, u32 parity);
PAGE_IMPORT("ft_set_flow_control") u32 page_ft_set_flow_control(u32 h, u32 mode);
PAGE_IMPORT("ft_set_timeouts") u32 page_ft_set_timeouts(u32 h, u32 read_ms, u32 write_ms);
PAGE_IMPORT("ft_purge") u32 page_ft_purge(u32 h, u32 mask);
PAGE_IMPORT("ft_set_latency_timer") u32 page_ft_set_latency_timer(u32 h, u32 ms);
PAGE_IMPORT("ft_read") u32 page_ft_read(u32 h, void* buffer, u32 n, u32* done);
PAGE_IMPORT("ft_write") u32 page_ft_write(u32 h, const void* buffer, u32 n, u32* done);

FT_STATUS FT_Open(int device_number, FT_HANDLE* handle) {
    u32 id = 0;
    const FT_STATUS status = page_ft_open(device_number, &id);
    *handle = reinterpret_cast<FT_HANDLE>(static_cast<uintptr_t>(id));
    return status;
}

FT_STATUS FT_Close(FT_HANDLE handle) { return page_ft_close(handle_id(handle)); }

FT_STATUS FT_ResetDevice(FT_HANDLE handle) { return page_ft_reset_device(handle_id(handle)); }

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baud) {
    return page_ft_set_baud_rate(handle_id(handle), baud);
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t word_length, uint8_t stop_bits,
                                    uint8_t parity) {
    return page_ft_set_data_characteristics(handle_id(handle), word_length, stop_bits, parity);
}

FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t mode, uint8_t, uint8_t) {
    // XON and XOFF characters: Web Serial has no software flow control.
    return page_ft_set_flow_control(handle_id(handle), mode);
}

FT_STATUS FT_SetChars(FT_HANDLE, uint8_t, uint8_t event_enable, uint8_t,
                      uint8_t error_enable) {
    // Neither character can be switched on through Web Serial; off is how it is.
    return event_enable == 0 && error_enable == 0 ? FT_OK : FT_NOT_SUPPORTED;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms) {
    return page_ft_set_timeouts(handle_id(handle), read_ms, write_ms);
}

FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    return page_ft_purge(handle_id(handle), mask);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
    // Over WebUSB the page sends the chip's own request; over Web Serial the
    // system's driver keeps the timer and the page answers FT_NOT_SUPPORTED.
    return page_ft_set_latency_timer(handle_id(handle), ms);
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t n, uint32_t* done) {
    return page_ft_read(handle_id(handle), buffer, n, done);
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t n, uint32_t* done) {
    return page_ft_write(handle_id(handle), buffer, n, done);
}
