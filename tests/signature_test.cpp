// Ed25519 as the programs use it (RFC 8032's vectors, and the encodings a
// strict verifier refuses), and the update file's signature as image_load
// judges it in a program built with two maker's keys.
#include <filesystem>
#include <string>

#include "doubles/fake_adapter.h"
#include "ed25519_edge_vectors.h"
#include "ed25519_sign.h"
#include "image/ed25519.h"
#include "image/image_signature.h"
#include "image/update_image.h"
#include "main/update_driver.h"
#include "support/harness.h"

namespace {

// Reads the text two characters at a time as one base-16 byte, so "af82" gives {0xaf, 0x82}. A
// lone trailing character is dropped, and an empty string gives an empty Bytes, which TEST 1's
// empty message relies on. std::stoul throws on a pair that is not hexadecimal.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Every field is hex text for hex(); the seed is the private input from which both the public key
// and the signature are derived.
struct Vector {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1.
const Vector RFC8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// Only a return of exactly 1 counts as accepted; any other value is a refusal. For an empty
// message, data() may be null, paired with a size of 0.
bool verifies(const Bytes& key, const Bytes& message, const Bytes& signature) {
    return pel_ed25519_verify(key.data(), message.data(), message.size(), signature.data()) == 1;
}

TEST(Ed25519, Rfc8032VectorsAndEveryFlippedBitOfThem) {
    for (const Vector& v : RFC8032) {
        SCOPED_TRACE(v.name);
        const Bytes seed = hex(v.seed), key = hex(v.public_key), message = hex(v.message),
                    signature = hex(v.signature);
        EXPECT_TRUE(verifies(key, message, signature));
        // The maker's side gives the same key and the same signature bytes.
        Bytes made_key(32), made_signature(64);
        // The signing side must reproduce the published key and signature byte for byte. This
        // holds because Ed25519 signing is deterministic: the same seed and message always give
        // the same signature.
        ASSERT_EQ(pel_ed25519_public_key(seed.data(), made_key.data()), 1);
        ASSERT_EQ(pel_ed25519_sign(seed.data(), message.data(), message.size(),
                                   made_signature.data()), 1);
        EXPECT_EQ(made_key, key);
        EXPECT_EQ(made_signature, signature);
        // Flips each of the 512 signature bits in turn: bit / 8 picks the byte and bit % 8 the bit
        // within it, so bit 9 flips 0x02 in byte 1. ASSERT stops at the first accepted change
        // rather than reporting hundreds.
        for (size_t bit = 0; bit < 64 * 8; ++bit) {
            Bytes changed = signature;
            changed[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
            ASSERT_FALSE(verifies(key, message, changed)) << "signature bit " << bit;
        }
        for (size_t bit = 0; bit < 32 * 8; ++bit) {
            Bytes changed = key;
            changed[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
            ASSERT_FALSE(verifies(changed, message, signature)) << "key bit " << bit;
        }
        // TEST 1's message is empty, so this loop runs no times for it.
        for (size_t bit = 0; bit < message.size() * 8; ++bit) {
            Bytes changed = message;
            changed[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
            ASSERT_FALSE(verifies(key, changed, signature)) << "message bit " << bit;
        }
    }
}

// Adds the group order L to the signature's S: the same S modulo L, so a
// verifier that only reduces S would take it. RFC 8032 requires S < L.
Bytes with_s_plus_order(Bytes signature) {
    const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // The 32-byte S is little-endian, so the addition runs from byte 0 upward. Each sum is at most
    // 255 + 255 + 1 = 511, so the carry into the next byte is 0 or 1; a carry out of byte 31 is
    // dropped.
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        const unsigned sum = signature[32 + i] + order[i] + carry;
        signature[32 + i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    return signature;
}

TEST(Ed25519, RefusesWhatAStrictVerifierRefuses) {
    const Vector& v = RFC8032[1];
    const Bytes key = hex(v.public_key), message = hex(v.message), signature = hex(v.signature);
    ASSERT_TRUE(verifies(key, message, signature));
    EXPECT_FALSE(verifies(key, message, with_s_plus_order(signature))) << "non-canonical S";

    // R encoded as p + 1 (the point y = 1, written the long way).
    Bytes long_r = signature;
    const Bytes p_plus_one = hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    std::copy(p_plus_one.begin(), p_plus_one.end(), long_r.begin());
    EXPECT_FALSE(verifies(key, message, long_r)) << "non-canonical R";

    // The identity as the public key, with S = 0 and R = the identity: the
    // equation holds for every message, which only a check of the key stops.
    Bytes identity(32, 0);
    // In the little-endian point encoding, a 1 in byte 0 with every other byte 0 is y = 1 with the
    // sign bit clear. The same 32 bytes serve as R in the first half of the signature, and the
    // zero second half is S.
    identity[0] = 1;
    Bytes trivial(64, 0);
    trivial[0] = 1;
    EXPECT_FALSE(verifies(identity, message, trivial)) << "identity key";
    EXPECT_FALSE(verifies(Bytes(32, 0), message, Bytes(64, 0))) << "all zero";
}

// The edge cases of "Taming the many EdDSAs": never one that OpenSSL 3
// refuses (ed25519_openssl_test.cpp asks OpenSSL itself), nor a small-order
// key or R.
TEST(Ed25519, EdgeCasesNeverLooserThanOpenSsl) {
    // Each edge vector records the verdict expected from this verifier and from OpenSSL. The
    // second check tests the table itself: whatever this verifier accepts must also be accepted by
    // OpenSSL.
    for (const EdgeVector& v : EDGE_VECTORS) {
        EXPECT_EQ(verifies(hex(v.public_key), hex(v.message), hex(v.signature)), v.verifier_accepts)
            << v.what;
        EXPECT_TRUE(v.openssl_accepts || !v.verifier_accepts) << v.what;
    }
}

// The signature of `file` by RFC 8032's key `index`.
Bytes signature_by(size_t index, const Bytes& file) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The SignedImage tests treat indexes 1 and 2 as the built-in keys and 0 as a stranger.
    Bytes signature(64);
    const Bytes seed = hex(RFC8032[index].seed);
    EXPECT_EQ(pel_ed25519_sign(seed.data(), file.data(), file.size(), signature.data()), 1);
    return signature;
}

// UpdaterTest gives each test a fresh temporary folder as its working directory, so the relative
// file names below are written there.
class SignedImage : public UpdaterTest {};

TEST_F(SignedImage, OnlyAWholeSignatureByABuiltInKeyPasses) {
    // The cases below mean something only in a build that demands a signature, so the test stops
    // here otherwise.
    ASSERT_TRUE(signature_required());
    const Bytes file = make_update_file(counting_payload(1500), 2, 0);
    Bytes changed = counting_payload(1500);
    changed[700] ^= 0x01;
    // The same change, with a CRC that matches again: only the signature tells.
    const Bytes resealed = make_update_file(changed, 2, 0);
    // A good 64-byte signature with one byte appended: it is refused as WrongLength, not as Good,
    // so the length alone rejects it.
    Bytes longer = signature_by(1, file);
    longer.push_back(0);
    struct Case {
        const char* what;
        Bytes content;
        const Bytes* signature;  // nullptr: no .sig beside the file
        SignatureCheck check;
    };
    // shorter is a good signature minus its last byte (63 bytes). empty becomes a zero-length .sig
    // file, which counts as WrongLength, unlike no file at all, which counts as Missing.
    const Bytes by_first = signature_by(1, file), by_second = signature_by(2, file),
                by_stranger = signature_by(0, file), shorter(by_first.begin(), by_first.end() - 1),
                empty;
    const Case cases[] = {
        {"signed by the first built-in key", file, &by_first, SignatureCheck::Good},
        {"signed by the second built-in key", file, &by_second, SignatureCheck::Good},
        {"no signature", file, nullptr, SignatureCheck::Missing},
        {"63 bytes", file, &shorter, SignatureCheck::WrongLength},
        {"65 bytes", file, &longer, SignatureCheck::WrongLength},
        {"empty", file, &empty, SignatureCheck::WrongLength},
        {"signed by another key", file, &by_stranger, SignatureCheck::Foreign},
        {"one byte changed, CRC made right", resealed, &by_first, SignatureCheck::Foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's .sig so that the "no signature" case really has none;
        // write_file overwrites the update file each round.
        std::filesystem::remove("PelBoot_VQ.fwu.sig");
        write_file(c.content);
        if (c.signature != nullptr) write_file(*c.signature, "PelBoot_VQ.fwu.sig");
        // image_load returns no value when the file is accepted, and an UpdateOutcome when the
        // phase ends the run. It also sets the global image_signature. Every refusal, whatever its
        // SignatureCheck, ends as ImageCorrupt.
        const PhaseEnd end = image_load();
        EXPECT_EQ(image_signature, c.check);
        if (c.check == SignatureCheck::Good) {
            EXPECT_FALSE(end.has_value());
        } else {
            EXPECT_EQ(end, UpdateOutcome::ImageCorrupt);
        }
    }
}

TEST_F(SignedImage, SignatureThatIsNoRegularFileCountsAsMissing) {
    write_file(make_update_file(counting_payload(600), 2, 0));
    // A directory under the signature's name is not read as a signature; it is judged Missing, not
    // WrongLength.
    std::filesystem::create_directory("PelBoot_VQ.fwu.sig");
    EXPECT_EQ(image_load(), UpdateOutcome::ImageCorrupt);
    EXPECT_EQ(image_signature, SignatureCheck::Missing);
}

TEST_F(SignedImage, RefusedFileEndsTheRunWithoutTouchingTheAdapter) {
    const Bytes file = make_update_file(counting_payload(600), 2, 0);
    write_file(file);
    write_file(signature_by(0, file), "PelBoot_VQ.fwu.sig");
    StdoutCapture capture;
    capture.start();
    // A file signed by a stranger prints the same "Hex-file error." and exits with status 0, as a
    // bad CRC does. The empty transcript shows the fake adapter was never called.
    const int status = finish_run(run_update());
    EXPECT_EQ(capture.stop(), "Hex-file error.");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fake::transcript().empty()) << fake::format_transcript();
}

TEST_F(SignedImage, SignedFileGoesOnToTheDevice) {
    const Bytes file = make_update_file(counting_payload(600), 2, 0);
    write_file(file);
    write_file(signature_by(2, file), "PelBoot_VQ.fwu.sig");
    // Primes the fake device to answer the handshake. Only the opening of the adapter is checked
    // here, not how the update ends.
    device::handshake_accepted();
    StdoutCapture capture;
    capture.start();
    finish_run(run_update());
    capture.stop();
    EXPECT_GT(fake::count(fake::Call::Open), 0);
}

}  // namespace
