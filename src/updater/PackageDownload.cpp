/*
 * Fails every package download by throwing CKorvoUnavailableException, whatever the arguments.
 */
#include "updater/PackageDownload.h"

#include "core/CRuntimeError.h"

namespace updater {

void DownloadPackageFile(const std::string&, PackageProgressCallback) {
    throw CKorvoUnavailableException();
}

}  // namespace updater
