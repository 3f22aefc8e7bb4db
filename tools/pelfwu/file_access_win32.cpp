// pelfwu's operating-system calls on Windows, with wide characters so that
// names in any script work whatever the console's code page, and access
// rules of its own for a private key.
#include "file_access.h"

#include <cstring>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

namespace {

// Temporary names beside the target: the target's name, hidden, with the
// process id and an attempt number, created exclusively.
constexpr int TEMP_ATTEMPTS = 100;

// Where the folder part of a path ends (0: no folder part).
std::size_t folder_length(const std::string& path) {
    // Slash, backslash and a drive's colon all end the folder part: for "C:\keys\a.pem" the last
    // backslash is at 7, so 8; for "C:a.pem" the colon gives 2, and the temporary name becomes
    // "C:.a.pem.tmp-…".
    const std::size_t last = path.find_last_of("/\\:");
    return last == std::string::npos ? 0 : last + 1;
}

// UTF-8 to UTF-16 in two calls: the first, given no buffer, returns the length in wide characters,
// and the second fills a string of exactly that length. An empty text is returned at once, without
// calling the system.
std::wstring wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], n);
    return result;
}

std::string narrow(const wchar_t* text, int length) {
    if (length == 0) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &result[0], n, nullptr, nullptr);
    return result;
}

// FormatMessageW allocates the text itself, and LocalFree releases it. The trailing line break,
// spaces and full stop are trimmed so that the message can sit inside a sentence: "Access is
// denied.\r\n" becomes "Access is denied". With no system text, "system error " and the code's
// number stand instead.
std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n > 0 ? narrow(text, static_cast<int>(n)) : std::string();
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    if (message.empty()) message = "system error " + std::to_string(code);
    return message;
}

bool is_missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Character devices and pipes are told by GetFileType, and disk entries by their attributes.
// `permissions` is written only for a regular file, as 0444 when it is read-only and 0666
// otherwise, standing in for a POSIX mode. With `links` false, a reparse point is never reported
// as a link.
EntryKind kind_of_handle(HANDLE handle, bool links, unsigned& permissions) {
    switch (GetFileType(handle)) {
        case FILE_TYPE_CHAR: return EntryKind::Device;
        case FILE_TYPE_PIPE: return EntryKind::Fifo;
        case FILE_TYPE_DISK: break;
        default: return EntryKind::Other;
    }
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
        return EntryKind::Other;
    }
    // Only links and junctions count as links: other reparse points (files
    // kept in the cloud, say) are ordinary files to their user.
    if (links && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (info.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
         info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
        return EntryKind::Link;
    }
    if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
    permissions = (info.FileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    return EntryKind::Regular;
}

// WriteFile takes a DWORD count, so writes go in pieces of at most 1 GiB (1u << 30), and a 3 GiB
// buffer takes at least three calls. A call that writes nothing ends the loop as a failure, so it
// cannot spin.
bool write_all(HANDLE handle, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        length -= written;
    }
    return true;
}

// The process's user, as a security identifier (SID) in `buffer`.
PSID process_user(unsigned char* buffer, DWORD size) {
    // Returns a pointer into `buffer`, not a copy, so the SID lives only as long as the buffer. It
    // is null when the token cannot be opened or its user does not fit in `size` bytes.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD needed = 0;
    const bool known = GetTokenInformation(token, TokenUser, buffer, size, &needed) != 0;
    CloseHandle(token);
    return known ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid : nullptr;
}

// Access rules that let the process's user alone at a new file, and keep
// out the rules it would otherwise inherit from its folder (which on a
// shared drive let others read it). Moved to its name within the folder,
// the file keeps them.
struct OwnerOnlyRules {
    // Aligned because these bytes are used as TOKEN_USER and ACL structures. The descriptor points
    // at the ACL and the attributes point at the descriptor, so the whole struct must stay in
    // place until the file is created.
    alignas(8) unsigned char user[256];
    alignas(8) unsigned char acl[512];
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
};

// Builds a DACL with one allow entry for the process's user: read, write, delete, and changing the
// rules and the owner. It is marked protected, so the folder's inheritable entries are not added.
// Any failure, including having no user SID, returns false and leaves GetLastError for the
// caller's message.
bool owner_only_rules(OwnerOnlyRules& rules) {
    const PSID user = process_user(rules.user, sizeof rules.user);
    PACL acl = reinterpret_cast<PACL>(rules.acl);
    const DWORD rights = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER;
    if (user == nullptr || !InitializeAcl(acl, sizeof rules.acl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, rights, user) ||
        !InitializeSecurityDescriptor(&rules.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&rules.descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&rules.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return false;
    }
    rules.attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &rules.descriptor, FALSE};
    return true;
}

// Accounts that may read whatever the owner may: the system itself and its
// administrators (who can take any file) count as no one else.
bool trusted(PSID sid, PSID owner, PSID user) {
    // `owner` is the file's owner and `user` the process's user; either may be null, and then only
    // the other tests apply.
    return (owner != nullptr && EqualSid(sid, owner)) || (user != nullptr && EqualSid(sid, user)) ||
           IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Names the account as DOMAIN\name, or just the name when there is no domain. An account that
// cannot be looked up shows as its SID string, and failing that as "another account".
std::string account_name(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        const std::string account = narrow(name, static_cast<int>(std::wcslen(name)));
        const std::string where = narrow(domain, static_cast<int>(std::wcslen(domain)));
        return where.empty() ? account : where + "\\" + account;
    }
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
        const std::string id = narrow(text, static_cast<int>(std::wcslen(text)));
        LocalFree(text);
        return id;
    }
    return "another account";
}

}  // namespace

// Index 0 is the program's own name and is skipped. If the command line cannot be split, the list
// is empty.
std::vector<std::string> program_arguments(int, char**) {
    // The C runtime's argv holds the names in the ANSI code page, with "?"
    // for every letter it lacks; the wide command line holds them all.
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (list == nullptr) return arguments;
    for (int i = 1; i < count; ++i) {
        arguments.push_back(narrow(list[i], static_cast<int>(std::wcslen(list[i]))));
    }
    LocalFree(list);
    return arguments;
}

void write_text(std::FILE* stream, const std::string& text) {
    // GetConsoleMode succeeds only for a console. Output redirected to a file or pipe takes the
    // fwrite path below and gets the UTF-8 bytes unchanged.
    HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        // A console shows UTF-16 whatever its code page.
        std::fflush(stream);
        const std::wstring w = wide(text);
        DWORD written = 0;
        WriteConsoleW(handle, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
}

bool inspect_entry(const std::string& path, Entry& entry, std::string& reason) {
    entry = Entry();
    // FILE_READ_ATTRIBUTES is enough for the kind and needs no access to the content.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, and
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder.
    HANDLE handle = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A missing entry is no error: `entry` stays as it was reset above, and load_file and
        // put_file read that as Missing.
        if (is_missing(code)) return true;
        reason = system_message(code);
        return false;
    }
    entry.kind = kind_of_handle(handle, true, entry.permissions);
    CloseHandle(handle);
    return true;
}

bool open_input(const std::string& path, Input& input, std::string& reason) {
    input = Input();
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    // Asked first because CreateFileW without FILE_FLAG_BACKUP_SEMANTICS cannot open a folder, so
    // a folder is reported by its kind alone and no handle is opened.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        input.kind = EntryKind::Folder;
        return true;
    }
    // Opened following links, so the handle and its kind are the target's. That is why
    // kind_of_handle gets `links` false below.
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        reason = system_message(GetLastError());
        return false;
    }
    input.handle = reinterpret_cast<std::intptr_t>(handle);
    unsigned permissions = 0;
    input.kind = kind_of_handle(handle, false, permissions);
    LARGE_INTEGER size;
    if (input.kind == EntryKind::Regular && GetFileSizeEx(handle, &size)) {
        input.size = static_cast<std::uint64_t>(size.QuadPart);
    }
    return true;
}

long read_input(Input& input, std::uint8_t* buffer, std::size_t length, std::string& reason) {
    DWORD got = 0;
    const DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
    if (!ReadFile(reinterpret_cast<HANDLE>(input.handle), buffer, chunk, &got, nullptr)) {
        const DWORD code = GetLastError();
        // A pipe whose writer has closed reports ERROR_BROKEN_PIPE instead of a zero-byte read.
        // That code and ERROR_HANDLE_EOF both become 0, the end of input, as a POSIX read gives.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;  // writer gone
        reason = system_message(code);
        return -1;
    }
    return static_cast<long>(got);
}

void close_input(Input& input) {
    if (input.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(input.handle));
    input.handle = -1;
}

bool readable_by_others(const Input& input, std::string& how) {
    if (input.handle == -1) return false;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // `owner` and `dacl` point into `descriptor`, so they stay valid only until the LocalFree at
    // the end.
    if (GetSecurityInfo(reinterpret_cast<HANDLE>(input.handle), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;  // nothing to tell by
    }
    unsigned char user_buffer[256];
    const PSID user = process_user(user_buffer, sizeof user_buffer);
    bool readable = false;
    // A null DACL, unlike an empty one, grants everyone full access. An empty DACL has no entries,
    // so the loop finds nothing and the file counts as unreadable to others.
    if (dacl == nullptr) {
        readable = true;
        how = "it has no access rules: everyone may read it";
    }
    // Stops at the first allow entry that gives read access to an account other than the owner,
    // the process's user, SYSTEM or Administrators, and `how` names that account. Entries that
    // GetAce cannot read are skipped.
    for (DWORD i = 0; !readable && dacl != nullptr && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        const ACE_HEADER* header = static_cast<ACE_HEADER*>(entry);
        // Rules for what the folder holds, not for the file itself, and
        // denials, give no one access.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        const ACCESS_ALLOWED_ACE* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // The generic rights are checked beside FILE_READ_DATA because an entry's mask may hold
        // them unmapped.
        if (!(allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL))) continue;
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (trusted(sid, owner, user)) continue;
        readable = true;
        how = "its access rules let " + account_name(sid) + " read it";
    }
    LocalFree(descriptor);
    return readable;
}

bool remove_entry(const std::string& path, std::string& reason) {
    const std::wstring name = wide(path);
    // A link to a folder is removed as a folder entry; a read-only file
    // loses the attribute first, as Explorer's delete does.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (RemoveDirectoryW(name.c_str())) return true;
    } else {
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
            SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
        if (DeleteFileW(name.c_str())) return true;
    }
    reason = system_message(GetLastError());
    return false;
}

bool put_file(const std::string& target, const Entry& old, const std::uint8_t* data,
              std::size_t length, bool& exists, std::string& reason, FileAccess access) {
    exists = false;
    // `rules` stays in scope for the whole call, because `security` points into it and every
    // CreateFileW attempt reads it.
    OwnerOnlyRules rules;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (access == FileAccess::OwnerOnly) {
        if (!owner_only_rules(rules)) {
            reason = "access rules for its owner alone cannot be made: " +
                     system_message(GetLastError());
            return false;
        }
        security = &rules.attributes;
    }
    const std::size_t folder = folder_length(target);
    const std::wstring wtarget = wide(target);
    std::wstring temp;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // CREATE_NEW fails when the name exists, so a leftover temporary file or another process's
    // file is never reused. Only ERROR_FILE_EXISTS moves on to the next attempt number, and any
    // other error ends the loop to be reported. Share mode 0 keeps others from opening the file
    // while it is written.
    for (int attempt = 0; attempt < TEMP_ATTEMPTS && handle == INVALID_HANDLE_VALUE; ++attempt) {
        temp = wide(target.substr(0, folder) + "." + target.substr(folder) + ".tmp-" +
                    std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt));
        handle = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        reason = system_message(GetLastError());
        return false;
    }
    // FlushFileBuffers puts the content on the disk before the move. The error is taken before
    // CloseHandle, which may change it.
    const bool written = write_all(handle, data, length) && FlushFileBuffers(handle);
    const DWORD write_error = GetLastError();
    CloseHandle(handle);
    if (!written) {
        DeleteFileW(temp.c_str());
        reason = system_message(write_error);
        return false;
    }
    if (old.kind == EntryKind::Missing) {
        // Without MOVEFILE_REPLACE_EXISTING an entry that appeared meanwhile is kept.
        if (MoveFileExW(temp.c_str(), wtarget.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD code = GetLastError();
        DeleteFileW(temp.c_str());
        // Either code means an entry took the name meanwhile, and `exists` lets the caller say so.
        exists = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
        reason = system_message(code);
        return false;
    }
    // A read-only file cannot be replaced as it is: the new file takes the
    // attribute, the old one loses it just for the move.
    const DWORD old_attributes = GetFileAttributesW(wtarget.c_str());
    const bool read_only = old_attributes != INVALID_FILE_ATTRIBUTES &&
                           (old_attributes & FILE_ATTRIBUTE_READONLY);
    if (read_only) {
        SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_READONLY);
        SetFileAttributesW(wtarget.c_str(), old_attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (MoveFileExW(temp.c_str(), wtarget.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD code = GetLastError();
    // Undoes the attribute swap: the old file gets its attributes back, read-only included, and
    // the temporary file loses the attribute so that DeleteFileW can remove it.
    if (read_only) {
        SetFileAttributesW(wtarget.c_str(), old_attributes);
        SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    DeleteFileW(temp.c_str());
    reason = system_message(code);
    return false;
}
