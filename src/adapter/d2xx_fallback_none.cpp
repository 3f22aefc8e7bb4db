// Windows: the vendor's library is the only way to the adapter.
#include "adapter/adapter_list.h"
#include "adapter/d2xx_fallback.h"

const D2xxFallback* d2xx_fallback() { return nullptr; }

uint32_t system_adapter_list(AdapterEntry*, uint32_t) { return 0; }
