/*
 * Serializes RSA keys to DER and writes private key files. Both DerOf overloads encode through a
 * Crypto++ StringSink into a fresh string, and WritePrivateKeyFile stores such a string through a
 * temporary file.
 */
#include "publish/RsaKeys.h"

#include <fstream>

#include <cryptopp/filters.h>

#include "core/CRuntimeError.h"
#include "platform/FileSystem.h"

namespace netd {

std::string DerOf(const CryptoPP::RSA::PublicKey& key) {
    std::string der;
    CryptoPP::StringSink sink(der);
    key.DEREncode(sink);
    return der;
}

std::string DerOf(const CryptoPP::RSA::PrivateKey& key) {
    std::string der;
    CryptoPP::StringSink sink(der);
    key.DEREncode(sink);
    return der;
}

void WritePrivateKeyFile(const std::string& path, const std::string& der) {
    // Any leftover temporary is deleted first, so the file is created anew and gets mode 0600
    // before key bytes go in; the rename then puts it at path, so path is never the partly written
    // file.
    const std::string temporary = path + ".tmp";
    platform::DeleteFile(temporary);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // Restricted before any key byte reaches the file.
        if (!out || !platform::SetPermissions(temporary, 0600)) throw common::CRuntimeError("Cannot create " + temporary);
        out.write(der.data(), static_cast<std::streamsize>(der.size()));
        // Closing before the check makes a failed flush show in the stream state.
        out.close();
        if (!out) throw common::CRuntimeError("Cannot write " + temporary);
    }
    if (!platform::RenameFile(temporary, path)) throw common::CRuntimeError("Cannot rename " + temporary + " to " + path);
}

}  // namespace netd
