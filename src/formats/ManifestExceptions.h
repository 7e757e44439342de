// Failures of reading a manifest image (CManifestBin).
//
//   CManifestFormatException    "Manifest format error" for a format version
//                               other than 3 or 4; "Manifest format error: "
//                               and the reason for an image whose tables,
//                               names or links cannot be used safely
//   CManifestChecksumException  "Manifest checksum failed"
#pragma once

#include <string>

#include "formats/CContentException.h"

namespace Varn {

class CManifestBinException : public CContentException {
public:
    using CContentException::CContentException;
    KORVO_CLONEABLE(CManifestBinException)
};

class CManifestFormatException : public CManifestBinException {
public:
    CManifestFormatException() noexcept : CManifestBinException("Manifest format error", common::cStaticText) {}
    explicit CManifestFormatException(const std::string& reason)
        : CManifestBinException("Manifest format error: " + reason) {}
    KORVO_CLONEABLE(CManifestFormatException)
};

class CManifestChecksumException : public CManifestBinException {
public:
    CManifestChecksumException() noexcept : CManifestBinException("Manifest checksum failed", common::cStaticText) {}
    KORVO_CLONEABLE(CManifestChecksumException)
};

}  // namespace Varn
