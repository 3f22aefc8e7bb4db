// The edge-case vectors of ed25519_edge_vectors.h through OpenSSL's own
// command (openssl pkeyutl -verify) and through the programs' verifier: each
// says what the table says, so the verifier is shown never to accept what
// OpenSSL refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ed25519_edge_vectors.h"
#include "image/ed25519.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string base64(const Bytes& data) {
    static const char* const ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t n = uint32_t{data[i]} << 16;
        if (i + 1 < data.size()) n |= uint32_t{data[i + 1]} << 8;
        if (i + 2 < data.size()) n |= data[i + 2];
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += i + 1 < data.size() ? ALPHABET[(n >> 6) & 63] : '=';
        out += i + 2 < data.size() ? ALPHABET[n & 63] : '=';
    }
    return out;
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs `openssl pkeyutl -verify` on the vector: its exit status (0: the
// signature verified, 1: it did not; anything else: openssl could not run).
int openssl_verify(const std::string& folder, const EdgeVector& v) {
    // The raw key in a SubjectPublicKeyInfo (RFC 8410): its fixed prefix.
    Bytes der = hex("302a300506032b6570032100");
    const Bytes key = hex(v.public_key);
    der.insert(der.end(), key.begin(), key.end());
    const std::string pem = folder + "/key.pem", message = folder + "/message",
                      signature = folder + "/signature";
    write(pem, "-----BEGIN PUBLIC KEY-----\n" + base64(der) + "\n-----END PUBLIC KEY-----\n");
    write(message, text(hex(v.message)));
    write(signature, text(hex(v.signature)));
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("openssl", "openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem.c_str(), "-rawin",
               "-in", message.c_str(), "-sigfile", signature.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(Ed25519EdgeCases, OpenSslAndTheVerifierSayWhatTheTableSays) {
    char folder[] = "/tmp/pel-ed25519-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    for (const EdgeVector& v : EDGE_VECTORS) {
        const int openssl = openssl_verify(folder, v);
        ASSERT_TRUE(openssl == 0 || openssl == 1) << v.what << ": openssl could not run (" << openssl
                                                  << ")";
        EXPECT_EQ(openssl == 0, v.openssl_accepts) << v.what << " (OpenSSL)";
        const Bytes key = hex(v.public_key), message = hex(v.message), signature = hex(v.signature);
        const bool ours = pel_ed25519_verify(key.data(), message.data(), message.size(),
                                             signature.data()) == 1;
        EXPECT_EQ(ours, v.verifier_accepts) << v.what << " (the programs' verifier)";
        EXPECT_FALSE(ours && openssl != 0) << v.what << ": accepted where OpenSSL refuses";
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
