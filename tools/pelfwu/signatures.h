// The maker's keys as pelfwu judges and names them: whether a signature
// holds under a key, which built-in key signed a file, and the keys this
// build holds as --version and the commands' help show them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "maker_key.h"

bool signature_holds(const std::vector<uint8_t>& file, const std::vector<uint8_t>& signature,
                     const MakerKey& key);

// Which built-in key `signature` of `file` holds under, checked as pelupdate
// checks it; -1 for none.
int built_in_signer(const std::vector<uint8_t>& file, const std::vector<uint8_t>& signature);

// The maker's keys this pelfwu was built with, which pelupdate and
// pelstation of the same build hold: one fingerprint a line (for help).
std::string built_in_keys();

// The same as --version shows them, in the words pelupdate and pelstation use.
std::string maker_keys_text();
