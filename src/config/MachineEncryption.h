// Encryption bound to this machine and user: bytes in, upper-case
// hexadecimal text out, under the machine passphrase (config/MachinePassphrase.h)
// with the AES_PHM filters (config/AES_PHM.h).
#pragma once

#include <cstddef>
#include <string>

#include "config/AES_PHM.h"

namespace common {

// Replaces outHex with the cipher text of the uLength bytes at pData, two
// upper-case hexadecimal digits per byte (at least 92 characters). Salt and
// pad come from the process's random pool, so every call gives another text.
void EncryptWithMachinePassphrase(const void* pData, size_t uLength, std::string& outHex);

// Replaces outBytes with the bytes whose cipher text is the uLength
// characters of hexadecimal text at pHex. Throws
// CryptoPP::AES_PHM_Decryption::InvalidCiphertextOrKey, leaving outBytes
// empty, when the text was made on another machine or by another user, with
// another passphrase, or was altered.
void DecryptWithMachinePassphrase(const char* pHex, size_t uLength, std::string& outBytes);

}  // namespace common
