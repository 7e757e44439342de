// A session on one depot version for single-file downloads: connects, loads
// the manifest and the signed checksum block, and fetches named files into
// local files (ReadFileFromServer). Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Varn {

// A version that stands for the application's current version.
inline constexpr uint32_t cuCurrentDepotVersion = 0xFFFFFFFF;

// Called after each piece with the bytes received so far and the file's size.
using FileProgressCallback = std::function<void(uint32_t uBytesSoFar, uint32_t uTotal)>;

class CSimpleDepotConnection {
public:
    // Connects (with the client's cell and the client text), reads the
    // manifest and the checksum block, and checks the block with the key.
    // cuCurrentDepotVersion is the current version of the client's content
    // description record (held, or fetched when none is).
    CSimpleDepotConnection(uint32_t uAppId, uint32_t uVersion, const std::string& authTicketText,
                           const std::string& publicKeyHex, const char* pszClientText);
    virtual ~CSimpleDepotConnection();
    CSimpleDepotConnection(const CSimpleDepotConnection&) = delete;
    CSimpleDepotConnection& operator=(const CSimpleDepotConnection&) = delete;

    // False when depotPath (backslashes or slashes) names a directory or
    // nothing; otherwise downloads the file to localPath and returns true.
    bool ReadFileFromServer(const std::string& depotPath, const std::string& localPath, FileProgressCallback progress);

    class CImpl;

private:
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace Varn
