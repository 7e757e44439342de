/*
 * Records and checks, per package, the size and Adler-32 sum of listed files in the discovery
 * registry, with a process-wide cache of each package's latest outcome. StoreCustomChecksums
 * measures every file first and only then, under the cache lock, replaces the package's key and
 * caches success. VerifyCustomChecksums answers from the cache when it can; otherwise it reads the
 * key, re-measures each file and caches the result. Both sum through ChecksumStream, so a stored
 * value and a checked one are computed alike.
 */
#include "updater/self/Bootstrapper.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <zlib.h>

#include "blob/IRegistry.h"
#include "formats/PkgStdioFile.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "core/DebugAssert.h"
#include "core/RelativeName.h"
#include "discovery/ServerAddressCache.h"
#include "platform/FileSystem.h"
#include "platform/InstallDirectory.h"
#include "updater/self/BootstrapperFiles.h"

namespace updater {

namespace {

struct CVerification {
    bool bVerified = false;
    bool bMissing = false;
};

// Function-local statics are built on first use, so the lock and the cache exist before any caller
// reaches them, whatever the static initialisation order.
std::mutex& CacheLock() {
    static std::mutex s_Lock;
    return s_Lock;
}
std::map<std::string, CVerification>& Cache() {
    static std::map<std::string, CVerification> s_Cache;
    return s_Cache;
}

std::string ChecksumKeyPath(const std::string& packageName) {
    return std::string(cszBootStrapperChecksumsKey) + "\\" + packageName;
}

using CFilePtr = common::CStdioFilePtr;

// Opens a file of the package in the current directory by its name as
// listed ("\" or "/" separate), never through a link and never blocking on
// a FIFO. Null when it cannot be opened.
CFilePtr OpenPackageFile(const std::string& name) {
    platform::CInstallDirectory root;
    std::string normalised;
    int error = 0;
    // A non-empty reason from NormaliseRelativeName means the name is refused, which also yields
    // null.
    if (root.Open("") != 0 || !common::NormaliseRelativeName(name, normalised).empty()) return nullptr;
    return CFilePtr(root.OpenRegularFile(normalised, error));
}

// Adler-32 from 0 over an open stream of the given size, in fixed blocks.
// The block count comes from the size taken before reading; a file that
// shrinks meanwhile gives a short read, which is reported and ends the sum.
uint32_t ChecksumStream(std::FILE* in, uint64_t size, uint32_t uCheckLine) {
    // Example: a 70,000-byte file is read as 32,768, 32,768 and 4,464 bytes; a 0-byte file reads
    // nothing and sums to 0.
    std::vector<char> block(cuCustomChecksumBlockSize);
    uLong sum = 0;
    uint64_t remaining = size;
    while (remaining != 0) {
        size_t want = remaining < block.size() ? size_t(remaining) : block.size();
        size_t got = std::fread(block.data(), 1, want, in);
        KORVO_CHECK(got == want, "BootStrapperUtil", uCheckLine);
        if (got == 0) break;
        sum = adler32(sum, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(got));
        if (got != want) break;
        remaining -= static_cast<uint64_t>(got);
    }
    return static_cast<uint32_t>(sum);
}

// operator[] creates the entry on first use, so this both inserts and overwrites; every caller
// holds CacheLock.
CVerification& Remember(const std::string& packageName, bool bVerified, bool bMissing) {
    CVerification& entry = Cache()[packageName];
    entry.bVerified = bVerified;
    entry.bMissing = bMissing;
    return entry;
}

}  // namespace

uint32_t ComputeCustomChecksum(const std::string& fileName) {
    int error = 0;
    CFilePtr in(platform::OpenRegularFileForReading(fileName, error));
    uint64_t uSize = 0;
    // The size is taken and the stream rewound first, as ChecksumStream reads exactly that many
    // bytes from the current position.
    if (!in || platform::StreamFileSize(in.get(), uSize) != 0 || platform::SeekStream(in.get(), 0) != 0)
        throw common::CRuntimeError("Could not open file " + fileName);
    return ChecksumStream(in.get(), uSize, 254);
}

void StoreCustomChecksums(const std::string& packageName, const std::vector<std::string>& fileNames) {
    std::map<std::string, std::pair<uint32_t, uint32_t>> recorded;
    // All files are measured and summed before the lock is taken, so a file that cannot be opened
    // throws with the old record intact. A name listed twice yields one value.
    for (const std::string& name : fileNames) {
        uint64_t size = QueryFileSize(name);
        CFilePtr in = OpenPackageFile(name);
        if (!in) throw common::CRuntimeError("Could not open file " + common::PrintableName(name));
        // Only the low 32 bits of the size are kept: a file of 4,294,967,297 bytes records 1.
        recorded[name] = {static_cast<uint32_t>(size), ChecksumStream(in.get(), size, 254)};
    }

    std::lock_guard<std::mutex> guard(CacheLock());
    std::shared_ptr<common::IRegistry> registry = Varn::GetDiscoveryRegistry();
    const std::string path = ChecksumKeyPath(packageName);
    // Dropping the whole key first removes values for files no longer listed.
    registry->DeleteKeyTreeNoThrow(path);
    common::KeyPtr key = registry->CreateKey(path);
    for (const auto& [name, entry] : recorded) {
        uint8_t value[8];
        common::StoreLE32(value, entry.first);
        common::StoreLE32(value + 4, entry.second);
        key->SetBinaryValue(name, value, sizeof value);
    }
    Remember(packageName, true, false);
}

bool VerifyCustomChecksums(const std::string& packageName, bool& bMissing) {
    // The lock covers the whole check, disk reads included, so concurrent callers wait and then
    // get the cached result.
    std::lock_guard<std::mutex> guard(CacheLock());
    auto cached = Cache().find(packageName);
    if (cached != Cache().end()) {
        bMissing = cached->second.bMissing;
        return cached->second.bVerified;
    }

    bMissing = false;
    std::map<std::string, std::pair<uint32_t, uint32_t>> recorded;
    {
        std::shared_ptr<common::IRegistry> registry = Varn::GetDiscoveryRegistry();
        // CreateKey rather than an open: a package never recorded gets an empty key, the loop
        // finds nothing, and the result is true.
        common::KeyPtr key = registry->CreateKey(ChecksumKeyPath(packageName));
        std::string badValue;
        bool bBad = false;
        for (common::CValueIterator it = key->ValuesBegin(), end = key->ValuesEnd(); it != end; ++it) {
            common::CRegistryValue value = *it;
            // A value named by no acceptable file name is as damaged as one
            // of the wrong size.
            std::string normalised;
            // Example: a 7-byte or string-typed value stops the scan at that name; values after it
            // are neither read nor deleted.
            if (value.uType != common::eRegistryValueBinary || value.data.size() != 8 ||
                !common::NormaliseRelativeName(value.name, normalised).empty()) {
                badValue = value.name;
                bBad = true;
                break;
            }
            // Keys are the value names as stored; QueryFileSize and OpenPackageFile normalise them
            // again.
            recorded[value.name] = {common::LoadLE32(value.data.data()), common::LoadLE32(value.data.data() + 4)};
        }
        if (bBad) {
            // A damaged entry cannot vouch for its file: drop it and report
            // the package as not verified.
            key->DeleteValueNoThrow(badValue);
            Remember(packageName, false, false);
            return false;
        }
    }

    for (const auto& [name, entry] : recorded) {
        uint64_t size = QueryFileSize(name);
        // Compared in 32 bits, as stored. QueryFileSize gives 0 for an absent file, hence the
        // missing flag; a recorded size of 0 with the file absent passes here and fails at the
        // open, with bMissing still false.
        if (static_cast<uint32_t>(size) != entry.first) {
            if (size == 0) bMissing = true;
            Remember(packageName, false, bMissing);
            return false;
        }
        CFilePtr in = OpenPackageFile(name);
        if (!in) {
            Remember(packageName, false, bMissing);
            return false;
        }
        // Files are checked in name order; the first mismatch ends the check with the rest unread.
        if (ChecksumStream(in.get(), size, 395) != entry.second) {
            Remember(packageName, false, false);
            return false;
        }
    }
    Remember(packageName, true, false);
    return true;
}

void ResetCustomChecksumCache() {
    std::lock_guard<std::mutex> guard(CacheLock());
    Cache().clear();
}

}  // namespace updater
