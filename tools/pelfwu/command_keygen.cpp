// pelfwu keygen: the maker's Ed25519 key pair, written as OpenSSL writes it,
// the private key readable by its owner alone; never over an existing file.
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "ed25519_sign.h"
#include "file_access.h"
#include "maker_key.h"

int keygen_command(const std::vector<std::string>& args) {
    SigningArgs a;
    if (const int status = parse_signing_args(
            args, a, 0, "pelfwu keygen PRIVATE.pem PUBLIC.pem\n\nMakes the maker's Ed25519 key "
                        "pair as OpenSSL does (PEM), the private key readable by its owner "
                        "alone; never replaces a file.");
        status >= 0) {
        return status;
    }
    if (a.positional.size() != 2) {
        return usage_error("keygen takes the private and the public key's file names");
    }
    // A key is never replaced: a lost private key cannot be made again.
    for (const std::string& target : a.positional) {
        Entry old;
        std::string reason;
        if (target.empty()) return usage_error("a key's file name is empty");
        if (!inspect_entry(target, old, reason)) return fail(target + ": " + reason);
        if (old.kind != EntryKind::Missing) return fail(target + ": exists; keygen never replaces a key");
    }
    uint8_t seed[32];
    uint8_t public_key[32];
    if (!pel_ed25519_new_seed(seed) || !pel_ed25519_public_key(seed, public_key)) {
        return fail("the system gave no random bytes for a key");
    }
    const std::string private_text = private_key_pem(seed);
    const std::string public_text = public_key_pem(public_key);
    Entry missing;
    bool exists = false;
    std::string reason;
    if (!put_file(a.positional[0], missing, reinterpret_cast<const uint8_t*>(private_text.data()),
                  private_text.size(), exists, reason, FileAccess::OwnerOnly)) {
        if (exists) {
            return fail(a.positional[0] + ": appeared while the key was written; left as it is");
        }
        return fail(a.positional[0] + ": cannot be written: " + reason);
    }
    if (!put_file(a.positional[1], missing, reinterpret_cast<const uint8_t*>(public_text.data()),
                  public_text.size(), exists, reason)) {
        if (exists) {
            return fail(a.positional[1] + ": appeared while the key was written; left as it is");
        }
        return fail(a.positional[1] + ": cannot be written: " + reason);
    }
    write_text(stdout, "key " + key_fingerprint(public_key) + "\n");
    return OK;
}
