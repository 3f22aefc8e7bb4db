// Writing an output file: a regular file is replaced only with --force,
// anything else never; the file appears whole or not at all (put_file).
#include "file_output.h"

#include "command_line.h"
#include "file_access.h"
#include "file_load.h"

int write_output(const std::string& target, const std::vector<uint8_t>& content, bool force) {
    Entry old;
    std::string reason;
    if (!inspect_entry(target, old, reason)) return fail(target + ": cannot be written: " + reason);
    if (old.kind != EntryKind::Missing && old.kind != EntryKind::Regular) {
        return fail(target + ": " + is_a(old.kind) + "; pelfwu replaces only a regular file");
    }
    if (old.kind == EntryKind::Regular && !force) {
        return fail(target + ": exists (use --force to replace it)");
    }
    bool exists = false;
    if (!put_file(target, old, content.data(), content.size(), exists, reason)) {
        if (exists) return fail(target + ": appeared while it was written; left as it is");
        return fail(target + ": cannot be written: " + reason);
    }
    return OK;
}
