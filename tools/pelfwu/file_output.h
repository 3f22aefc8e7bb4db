// How pelfwu writes what it makes (an update file, a signature): only over
// what the user can have meant to replace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes `content` to `target`, new or replacing a regular file, that only
// with `force`. OK, or FAILURE having said why, naming the target as given.
int write_output(const std::string& target, const std::vector<uint8_t>& content, bool force);
