// pelfwu's commands, each given its whole argument list (args[0] is the
// command's name) and returning the exit status: one file each.
#pragma once

#include <string>
#include <vector>

int pack_command(const std::vector<std::string>& args);    // command_pack.cpp
int info_command(const std::vector<std::string>& args);    // command_info.cpp
int check_command(const std::vector<std::string>& args);   // command_check.cpp
int keygen_command(const std::vector<std::string>& args);  // command_keygen.cpp
int sign_command(const std::vector<std::string>& args);    // command_sign.cpp
int verify_command(const std::vector<std::string>& args);  // command_sign.cpp
