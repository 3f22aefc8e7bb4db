// Systems without a claim of their own for the vendor's library.
#include "adapter/vendor_claim.h"

bool vendor_claim() { return true; }

void vendor_unclaim() {}
