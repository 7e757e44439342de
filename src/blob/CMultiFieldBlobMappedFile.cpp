// CMultiFieldBlob over a memory-mapped file: opening (or creating) the file
// exclusively, mapping it with a growth area, and cutting it to its image on
// close.
#include "blob/CMultiFieldBlob.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "blob/BlobImageLayout.h"
#include "core/ByteIO.h"
#include "core/DebugAssert.h"
#include "core/Win32Error.h"
#include "platform/FileSystem.h"
#include "platform/MappedFile.h"

namespace common {

// ---- memory-mapped file ----------------------------------------------------------------

namespace {
// True when the file holds nothing but zero bytes (or nothing at all): a
// creation that never finished, as older versions could leave behind after a
// crash or a full disk. Such a file is no record and is made anew.
bool IsNeverInitialised(platform::CMappedFile& file, uint64_t uFileSize) {
    uint8_t au8Buffer[4096];
    for (uint64_t uPos = 0; uPos < uFileSize;) {
        uint32_t uRead = 0;
        uint32_t uWant = uint32_t(std::min<uint64_t>(sizeof au8Buffer, uFileSize - uPos));
        if (!file.ReadAt(uPos, au8Buffer, uWant, &uRead) || uRead == 0) return false;
        for (uint32_t i = 0; i < uRead; ++i)
            if (au8Buffer[i] != 0) return false;
        uPos += uRead;
    }
    return true;
}

std::string WithLastError(const char* message) {
    uint32_t uError = GetLastWin32Error();
    return std::string(message) + ", Win32 Error " + std::to_string(uError) + " \"" + Win32ErrorText(uError) + "\"";
}
}  // namespace

void CMultiFieldBlob::OpenMappedFile(const std::string& fileName, uint32_t uSizeOfGrowthArea) {
    platform::CMappedFile& file = *m_pMappedFile;
    const bool bReadWrite = m_eMemoryMappedFileAccessMode == eReadWrite;
    const auto eAccess = bReadWrite ? platform::CMappedFile::eReadWrite : platform::CMappedFile::eReadOnly;
    uint64_t uFileSize = 0;
    bool bOpen = file.OpenExisting(fileName, eAccess);
    if (bOpen && bReadWrite && file.GetSize(&uFileSize) && uFileSize <= cuMaxMappedFileSize &&
        IsNeverInitialised(file, uFileSize)) {
        file.Close();
        if (!platform::DeleteFile(fileName))
            throw CFailedToOpenMemoryMappedFileException(
                WithLastError("CMultiFieldBlob(mem-mapped file): Failed to replace a file that was never initialised"));
        bOpen = false;
        SetLastWin32Error(cuErrorFileNotFound);
    }
    // Something other than a regular file at the name (a link, a FIFO, a
    // directory) is refused at once: waiting for it to go away does not help.
    auto throwIfNoRegularFile = [&] {
        if (file.TypeError() == EISDIR)
            ThrowMappedInvalid(("CMultiFieldBlob(mem-mapped file): " + fileName + " is a directory, not a file").c_str());
        if (file.TypeError() != 0)
            ThrowMappedInvalid(("CMultiFieldBlob(mem-mapped file): " + fileName + " is no regular file: " +
                                platform::RegularFileErrorText(file.TypeError()))
                                   .c_str());
    };
    if (!bOpen) {
        uint32_t uError = GetLastWin32Error();
        throwIfNoRegularFile();
        if (uError != cuErrorFileNotFound)
            throw CFailedToOpenMemoryMappedFileException(
                WithLastError("CMultiFieldBlob(mem-mapped file): Failed to open existing file"));
        if (!bReadWrite) ThrowMappedInvalid("CMultiFieldBlob(mem-mapped file): File does not exist and eReadOnly specified");
        // The new file is made whole (header written, on the device) before it
        // appears under its name; another process may have made it meanwhile.
        if (!file.CreateNew(fileName, cEmptyBlobImage, sizeof cEmptyBlobImage) &&
            (GetLastWin32Error() != cuErrorAlreadyExists || !file.OpenExisting(fileName, eAccess))) {
            if (GetLastWin32Error() == cuErrorSharingViolation)
                throw CFailedToOpenMemoryMappedFileException(
                    WithLastError("CMultiFieldBlob(mem-mapped file): Failed to open existing file"));
            throwIfNoRegularFile();
            ThrowMappedInvalid("CMultiFieldBlob(mem-mapped file): File does not exist and failed to create new file");
        }
    }
    if (!file.GetSize(&uFileSize) || uFileSize < cuSizeOfBlobHeader || uFileSize > cuMaxMappedFileSize)
        ThrowMappedInvalid("CMultiFieldBlob(mem-mapped file): Existing file too short or long to be a blob");
    uint8_t au8Header[cuSizeOfBlobHeader];
    uint32_t uRead = 0;
    if (!file.ReadAt(0, au8Header, sizeof au8Header, &uRead) || uRead != sizeof au8Header)
        ThrowMappedInvalid("CMultiFieldBlob(mem-mapped file): Failed to read blob header");
    if (au8Header[cuOffFormat] != cu8BinaryFormatCode) ThrowMappedInvalid("CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode");
    uint64_t uImage = uint64_t(LoadLE32(au8Header + cuOffSize)) + LoadLE32(au8Header + cuOffSpare);
    if (uImage > uFileSize) ThrowMappedInvalid("CMultiFieldBlob(mem-mapped file): Bad blob header");
    m_uSizeOfExistingFile = uFileSize;
    uint64_t uMapLength = uFileSize;
    if (bReadWrite) uMapLength = std::min<uint64_t>(std::max(uFileSize, uImage + uSizeOfGrowthArea), cuMaxMappedFileSize);

    if (bReadWrite && uMapLength > m_uSizeOfExistingFile) {
        // Reserves the growth area on the device. On a full disk the file is
        // mapped as it is, without room to grow: reading works, and a change
        // that needs more room fails with CUnableToGrowBlobException rather
        // than a write through the view finding no block (SIGBUS).
        if (file.Truncate(uMapLength)) {
            m_bMappedFileEnlarged = true;
        } else if (GetLastWin32Error() == cuErrorDiskFull) {
            uMapLength = uFileSize;
        } else {
            throw CBlobException("CMultiFieldBlob(mem-mapped file): Failed to open file");
        }
    }
    if (!file.Map(uMapLength)) throw CBlobException("CMultiFieldBlob(mem-mapped file): Failed to MapViewOfFile");
    m_SerializedBlob = CBlobBuffer::Borrow(file.Data());
    m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = uint32_t(uMapLength);
    m_uSizeOfUnusedAreaAfterEndOfBlob = uint32_t(uMapLength - uImage);
    UnpreprocessBlob();
    BuildIndex();
}

void CMultiFieldBlob::CloseMappedFile(bool bConstructionFailed) noexcept {
    if (!m_pMappedFile || !m_pMappedFile->IsOpen()) return;
    platform::CMappedFile& file = *m_pMappedFile;
    uint64_t uCut = m_uSizeOfExistingFile;
    if (!bConstructionFailed && file.Data() != nullptr) {
        const uint8_t* p = file.Data();
        uCut = uint64_t(LoadLE32(p + cuOffSize)) + LoadLE32(p + cuOffSpare);
    }
    file.Unmap();
    m_SerializedBlob = CBlobBuffer();
    // After a failed open the file goes back to its old length, if we changed it.
    if (m_eMemoryMappedFileAccessMode == eReadWrite && (!bConstructionFailed || m_bMappedFileEnlarged)) {
        KORVO_CHECK(uCut <= cuMaxMappedFileSize, cszSource, 5);
        if (uCut <= cuMaxMappedFileSize && !file.Truncate(uCut)) KORVO_CHECK(!"file cut to its image", cszSource, 6);
    }
    file.Close();
}

void CMultiFieldBlob::FlushMemoryMappedFile() {
    if (m_eMemoryOwnership != eMemoryMappedFile || !m_pMappedFile) return;
    if (!m_pMappedFile->Flush()) throw CFlushMemoryMappedFileFailedException();
}

}  // namespace common
