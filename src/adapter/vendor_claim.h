// The adapter reached through the vendor's library, claimed for this process
// until it ends. A run closes and reopens the adapter between the handshake
// and the bootloader's rate; the library lets go of it in that pause, and a
// second updater must not slip in then. Its size follows the choice of
// adapter (adapter_choice.h): the whole machine without a choice, only the
// chosen adapter with one, while still keeping out a whole-machine claim.
#pragma once

// Takes the claim, or finds it already this process's: true. False when
// another process holds it.
bool vendor_claim();
// Lets a claim taken by the last vendor_claim go again (its open failed).
void vendor_unclaim();
