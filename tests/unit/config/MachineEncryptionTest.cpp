// The machine-bound cipher text: checked against an independent encryptor and
// decryptor (tests/fixtures/crypto/aes_phm.py, Python's cryptography package)
// in both directions, then damaged bit by bit, and bound to one machine.
#include <gtest/gtest.h>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "config/AES_PHM.h"
#include "config/MachineEncryption.h"
#include "config/MachinePassphrase.h"
#include "support/TestSupport.h"
#include "threads/CThreadSafeAutoSeededRandomPoolSingleton.h"

using CryptoPP::AES_PHM_Decryption;
using CryptoPP::AES_PHM_Encryption;

namespace {

const char* const cInvalid = "AES_PHM_Decryption: Invalid Ciphertext or Key";
// Any bytes may be a passphrase, a zero byte included.
const std::string cPassphrase("pass\0phrase\xff", 12);

// Reinterprets the string's storage as bytes without copying, so the result is valid only while
// that string is alive.
const CryptoPP::byte* Bytes(const std::string& s) { return reinterpret_cast<const CryptoPP::byte*>(s.data()); }

std::string Encrypt(const std::string& plain, const std::string& passphrase = cPassphrase) {
    std::string out;
    // StringSource with pumpAll true runs the whole chain at once, and the source deletes the
    // filters and sink passed to it with new.
    CryptoPP::StringSource(plain, true,
                           new AES_PHM_Encryption(common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance(),
                                                  Bytes(passphrase), passphrase.size(), new CryptoPP::StringSink(out)));
    return out;
}

std::string Decrypt(const std::string& cipher, const std::string& passphrase = cPassphrase) {
    std::string out;
    CryptoPP::StringSource(cipher, true,
                           new AES_PHM_Decryption(Bytes(passphrase), passphrase.size(), new CryptoPP::StringSink(out)));
    return out;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    CryptoPP::StringSource(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out)));
    return out;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    CryptoPP::StringSource(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
    return out;
}

// Runs the independent implementation; its printed hex, or "refused".
std::string Reference(const std::string& command, const std::string& data) {
    // The script is found relative to this source file, so the test does not depend on the
    // directory it runs from.
    std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "../../fixtures/crypto/aes_phm.py").lexically_normal();
    std::string output;
    // Passphrase and data go to the script as hex, with the data single-quoted so empty data still
    // arrives as an empty argument. Stderr is discarded, and any nonzero exit counts as a refusal.
    int status = korvotest::RunCommand("/usr/bin/python3 " + script + " " + command + " " + Hex(cPassphrase) + " '" +
                                           Hex(data) + "' 2>/dev/null",
                                       &output);
    if (status != 0) return "refused";
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return Unhex(output);
}

std::string MessageOfDecrypt(const std::string& cipher) {
    return korvotest::MessageOf([&] { Decrypt(cipher); });
}

// A message of each length the pad arithmetic treats differently.
std::string Message(size_t length) {
    std::string s;
    // Bytes wrap modulo 256 when converted to char, so values vary: i=0 gives 11, i=1 gives 48,
    // and i=7 gives 270, stored as 14.
    for (size_t i = 0; i < length; ++i) s += char(i * 37 + 11);
    return s;
}

TEST(AesPhm, IndependentImplementationAgreesBothWays) {
    if (korvotest::RunCommand("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 with the cryptography package is not installed";
    struct {
        size_t uPlain, uCipher;
    } const cases[] = {{0, 46}, {1, 46}, {14, 46}, {15, 61}, {16, 61}, {29, 61}, {30, 76}, {1000, 1036}};
    for (const auto& c : cases) {
        SCOPED_TRACE("plaintext of " + std::to_string(c.uPlain) + " bytes");
        std::string plain = Message(c.uPlain);
        std::string ours = Encrypt(plain);
        EXPECT_EQ(ours.size(), c.uCipher);
        EXPECT_EQ(Reference("decrypt", ours), plain);
        std::string theirs = Reference("encrypt", plain);
        EXPECT_EQ(theirs.size(), c.uCipher);
        EXPECT_EQ(Decrypt(theirs), plain);
    }
    // A text made under another passphrase must also be refused by the reference implementation,
    // not only by ours.
    EXPECT_EQ(Reference("decrypt", Encrypt("x", "another passphrase")), "refused");
}

TEST(AesPhm, FreshSaltAndPadEveryTime) {
    std::string first = Encrypt("same message"), second = Encrypt("same message");
    EXPECT_NE(first, second);
    // The last 28 bytes form the trailer, and its first 8 bytes are compared here as the salt, so
    // two encryptions must differ there.
    EXPECT_NE(first.substr(first.size() - 28, 8), second.substr(second.size() - 28, 8));  // the salts
    EXPECT_EQ(Decrypt(first), "same message");
    EXPECT_EQ(Decrypt(second), "same message");
}

TEST(AesPhm, EveryDamageIsRefusedWithTheOneMessage) {
    std::string cipher = Encrypt(Message(15));
    ASSERT_EQ(cipher.size(), 61u);
    // Each bit of pad block, message, salt and MAC.
    for (size_t bit = 0; bit < cipher.size() * 8; ++bit) {
        std::string damaged = cipher;
        damaged[bit / 8] ^= char(1 << (bit % 8));
        ASSERT_EQ(MessageOfDecrypt(damaged), cInvalid) << "bit " << bit;
    }
    std::string shortest = Encrypt("");
    ASSERT_EQ(shortest.size(), 46u);
    // A text one byte short, one missing its first byte, an empty text and one with an extra byte
    // are all refused with the same message.
    EXPECT_EQ(MessageOfDecrypt(shortest.substr(0, 45)), cInvalid);
    EXPECT_EQ(MessageOfDecrypt(shortest.substr(1)), cInvalid);
    EXPECT_EQ(MessageOfDecrypt(""), cInvalid);
    EXPECT_EQ(MessageOfDecrypt(shortest + '\0'), cInvalid);
    EXPECT_EQ(korvotest::MessageOf([&] { Decrypt(cipher, cPassphrase + "x"); }), cInvalid);
    // A Crypto++ data-integrity failure, so generic handlers can tell it apart.
    try {
        Decrypt(shortest.substr(0, 45));
    } catch (const AES_PHM_Decryption::InvalidCiphertextOrKey& e) {
        EXPECT_EQ(e.GetErrorType(), CryptoPP::Exception::DATA_INTEGRITY_CHECK_FAILED);
    }
}

// Input may arrive in any number of pieces; output appears only at message
// end, in one piece, and a refused text outputs nothing.
TEST(AesPhm, BuffersUntilMessageEnd) {
    std::string cipher, plain;
    AES_PHM_Encryption encryptor(common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance(), Bytes(cPassphrase),
                                 cPassphrase.size(), new CryptoPP::StringSink(cipher));
    const std::string message = Message(40);
    // The 40 bytes arrive in pieces of 7, with a final piece of 5, and nothing is written to the
    // sink before MessageEnd.
    for (size_t i = 0; i < message.size(); i += 7) encryptor.Put(Bytes(message) + i, std::min<size_t>(7, message.size() - i));
    EXPECT_TRUE(cipher.empty());
    encryptor.MessageEnd();
    // 40 bytes of plaintext plus 8 plus the 28-byte trailer gives 76, the same as 30 bytes in the
    // table, since both fall in one size step.
    ASSERT_EQ(cipher.size(), 40u + 8 + 28);

    AES_PHM_Decryption decryptor(Bytes(cPassphrase), cPassphrase.size(), new CryptoPP::StringSink(plain));
    decryptor.Put(Bytes(cipher), 30);
    decryptor.Put(Bytes(cipher) + 30, cipher.size() - 30);
    EXPECT_TRUE(plain.empty());
    decryptor.MessageEnd();
    EXPECT_EQ(plain, message);

    std::string refused;
    // Flipping the low bit of the last byte damages the trailer, so decryption fails at MessageEnd
    // and the sink stays empty.
    cipher.back() ^= 1;
    AES_PHM_Decryption strict(Bytes(cPassphrase), cPassphrase.size(), new CryptoPP::StringSink(refused));
    strict.Put(Bytes(cipher), cipher.size());
    EXPECT_THROW(strict.MessageEnd(), AES_PHM_Decryption::InvalidCiphertextOrKey);
    EXPECT_TRUE(refused.empty());
}

// A property source that stands in for a machine.
class CFixedProperties : public common::IMachinePropertySource {
public:
    CFixedProperties(std::string machine, std::string installation, std::string user)
        : m_Machine(std::move(machine)), m_Installation(std::move(installation)), m_User(std::move(user)) {}
    std::string MachineId() override { return m_Machine; }
    std::string InstallationId() override { return m_Installation; }
    std::string UserValue() override { return m_User; }

private:
    std::string m_Machine, m_Installation, m_User;
};

// Puts a machine in place for the test's life.
class CAsMachine {
public:
    // The constructor swaps in a fixed machine, keeping the source SetMachinePropertySource
    // returns; the destructor restores it, so the change lasts one scope.
    CAsMachine(std::string machine, std::string installation = "I", std::string user = "U")
        : m_pPrevious(common::SetMachinePropertySource(
              std::make_shared<CFixedProperties>(std::move(machine), std::move(installation), std::move(user)))) {}
    ~CAsMachine() { common::SetMachinePropertySource(m_pPrevious); }

private:
    std::shared_ptr<common::IMachinePropertySource> m_pPrevious;
};

TEST(MachinePassphrase, ConcatenatesInOrderOrFallsBack) {
    CFixedProperties all("machine", "install", "user"), none("", "", ""), userOnly("", "", "u");
    // The three properties are joined with no separator, in the order machine, installation, user.
    EXPECT_EQ(common::BuildMachinePassphrase(all), "machineinstalluser");
    // One non-empty property is enough to avoid the fallback; only all three empty gives the
    // constant below.
    EXPECT_EQ(common::BuildMachinePassphrase(userOnly), "u");
    EXPECT_EQ(common::BuildMachinePassphrase(none), "MkzfuvjfJpokapfbafAlqjScwgnruWkdveux");
    EXPECT_EQ(std::string(common::cFallbackMachinePassphrase).size(), 36u);
}

TEST(MachineEncryption, UppercaseHexThatOnlyThisMachineOpens) {
    const std::string secret("ticket\0bytes", 12);
    std::string hex, back;
    {
        CAsMachine here("machine-A");
        common::EncryptWithMachinePassphrase(secret.data(), secret.size(), hex);
        // 12 bytes of secret, 6 bytes of pad and the 28-byte trailer come to 46 bytes, which is 92
        // uppercase hex digits.
        EXPECT_EQ(hex.size(), 2u * (12 + 6 + 28));
        EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9A-F]+"))) << hex;
        // With the defaults "I" and "U", the passphrase is "machine-A" + "I" + "U" =
        // "machine-AIU".
        EXPECT_EQ(Decrypt(Unhex(hex), "machine-AIU"), secret);  // the passphrase is the concatenation
        common::DecryptWithMachinePassphrase(hex.data(), hex.size(), back);
        EXPECT_EQ(back, secret);
        common::EncryptWithMachinePassphrase(nullptr, 0, hex);
        // Empty input also gives 92 hex digits, because 0 and 12 bytes fall in the same size step.
        EXPECT_EQ(hex.size(), 92u);
        common::DecryptWithMachinePassphrase(hex.data(), hex.size(), back);
        EXPECT_EQ(back, "");
        // The secret is encrypted again so that hex holds its cipher text after this machine's
        // scope ends.
        common::EncryptWithMachinePassphrase(secret.data(), secret.size(), hex);
    }
    // "machine-" is a prefix of the real id, and it still changes the passphrase enough to be
    // refused.
    for (const char* other : {"machine-B", "machine-"}) {
        SCOPED_TRACE(other);
        CAsMachine there(other);
        // Preset so the check below shows a refused decryption clears the output rather than
        // leaving old contents.
        back = "stale";
        EXPECT_EQ(korvotest::MessageOf([&] { common::DecryptWithMachinePassphrase(hex.data(), hex.size(), back); }),
                  cInvalid);
        EXPECT_EQ(back, "");
    }
    {
        // Same machine and installation but another user value gives a different passphrase, so
        // the text is refused.
        CAsMachine anotherUser("machine-A", "I", "V");
        EXPECT_EQ(korvotest::MessageOf([&] { common::DecryptWithMachinePassphrase(hex.data(), hex.size(), back); }),
                  cInvalid);
    }
}

}  // namespace
