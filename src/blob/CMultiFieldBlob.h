// The multi-field blob: the one serialized record format of the system.
//
// A blob is a flat little-endian byte image that holds a set of uniquely named
// fields; a field's data may itself be a complete blob image, so records nest.
// Layout of every image (all integers little-endian, unaligned):
//
//   header (10 bytes)   u8 0x01 | u8 format 'P'/'C'/'E' | u32 size of serialized
//                       blob (header + fields) | u32 size of spare capacity
//   plaintext ('P')     header, fields back to back, then `spare` zero bytes
//   field               u16 name length N | u32 data length D | N name bytes |
//                       D data bytes
//   compressed ('C')    header (size = whole image, spare 0) | u32 plaintext
//                       size | u32 plaintext spare | u16 zlib level | zlib stream
//                       of the plaintext's first `size` bytes
//   encrypted ('E')     header (size = whole image, spare 0) | u32 P (plaintext
//                       size + spare) | 16-byte IV | AES-128-CBC ciphertext of the
//                       P plaintext bytes, PKCS #7 padded | 20-byte HMAC-SHA1 over
//                       everything from the P field to the end of the ciphertext,
//                       keyed with the AES key
//
// The object parses and validates an image on construction, keeps an index of
// its fields sorted by name (shorter names first, then bytes as unsigned
// values), edits fields in place using the spare capacity, and grows its
// buffer when it must (see the ownership modes). Child blob objects edit a
// field of their parent in place; a blob can also work directly on a
// memory-mapped file.
//
// Ownership: see EMemoryOwnership. Pointers returned by the accessors point
// into the current image and are invalidated by any change to this blob, its
// ancestors or its children, and by GetSerializedImage.
//
// Where the code is: CMultiFieldBlob.cpp (construction, copies, the link
// between child and parent), CMultiFieldBlobIndex.cpp (parsing, the index,
// lookup), CMultiFieldBlobEdits.cpp, CMultiFieldBlobOutputForms.cpp (plaintext
// and output forms, the cache), BlobCompressedForm and BlobEncryptedForm (zlib
// and AES), CMultiFieldBlobMappedFile.cpp, CBlobBuffer (who frees a buffer).
//
// Thread-safety: none; a parent and its registered children form one unit and
// are used from one thread at a time.
//
// Errors: every failure throws one of the nested exception classes below
// (all derive from CMultiFieldBlob::CBlobException, a common::CRuntimeError),
// except allocation failures, which throw common::CRuntimeError. After a
// failed change the blob keeps its previous fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blob/CBlobBuffer.h"
#include "core/CRuntimeError.h"

namespace platform {
class CMappedFile;
}

namespace common {

class CMultiFieldBlob {
public:
    // ---- constants and enumerations ------------------------------------

    static constexpr uint8_t cu8BinaryFormatCode = 0x01;
    static constexpr uint32_t cuSizeOfBlobHeader = 10;             // sizeof( TBlobHeader )
    static constexpr uint32_t cuSizeOfFieldHeader = 6;             // u16 name length + u32 data length
    static constexpr uint32_t cuSizeOfCompressedBlobHeader = 20;
    static constexpr uint32_t cuSizeOfEncryptedBlobHeader = 30;
    static constexpr uint32_t cuSizeOfEncryptionMAC = 20;
    static constexpr uint32_t cuAESKeySize = 16;
    static constexpr uint32_t cuAESBlockSize = 16;
    // Largest image a memory-mapped file may be cut to.
    static constexpr uint32_t cuMaxMappedFileSize = 2147483647u;

    // Byte 1 of the header (on disk and on the wire).
    enum EPreprocessedFormatCode : uint8_t {
        ePlaintext = 0x50,       // 'P'
        eZLibCompressed = 0x43,  // 'C'
        eAES128 = 0x45,          // 'E'
    };

    enum EMemoryOwnership : uint32_t {
        // Caller's buffer is only read; a private malloced copy is made at
        // construction with spare capacity raised to at least the growth
        // reserve. Becomes eTakeOwnershipOfMallocedSerializedBlob.
        eMakeCopyOfSerializedBlob = 1,
        // Caller's image is used read-only until the first change, which
        // copies it. The caller's buffer must outlive the object. Becomes
        // eTakeOwnershipOfMallocedSerializedBlob on the first change.
        eCopyOnWrite = 2,
        // The object owns a buffer allocated with malloc, may realloc it and
        // frees it with free on destruction.
        eTakeOwnershipOfMallocedSerializedBlob = 3,
        // The image lives inside a field of the parent blob (child objects).
        eChildBlobReferingToMemoryInParent = 4,
        // The image is a mapped view of a file with a fixed growth area.
        eMemoryMappedFile = 5,
        // Caller's fixed, writable buffer, edited in place; never reallocated.
        eFixedSizeUnowned = 6,
    };

    // What the cache holds besides the main image: the other form of the
    // blob, in a buffer of its own (malloced) or the caller's copy-on-write
    // image. Derived from the cache buffer, not stored.
    enum ECacheState : uint32_t {
        eCacheEmpty = 0,
        eCachedMallocedPreprocessedVersion = 1,
        eCachedMallocedPlaintextVersion = 2,
        eCachePtrIsCopyOnWritePreprocessedVersion = 3,
        eCachePtrIsCopyOnWritePlaintextVersion = 4,
    };

    enum EMemoryMappedFileAccessMode : uint32_t {
        eReadOnly = 0,   // the file is never written; in-memory changes are discarded
        eReadWrite = 1,  // changes go to the file; the file is cut to size + spare on close
        eNotMemoryMappedFile = 2,
    };

    // An index entry: where a field starts in the image, and the child object
    // registered on it (null if none).
    struct TFieldHeaderOffset {
        uint32_t m_uOffset;
        CMultiFieldBlob* m_pChildBlob;
    };

    // A field name: arbitrary bytes (at most 65535). Numeric names are the
    // four little-endian bytes of a u32. Built implicitly from a u32, a string
    // literal or character array, std::string or std::string_view.
    // The referenced bytes must outlive the call it is passed to.
    class CFieldName {
    public:
        CFieldName(uint32_t uNumericName) noexcept;  // NOLINT(implicit)
        CFieldName(std::string_view name) noexcept : m_p(reinterpret_cast<const uint8_t*>(name.data())), m_Length(name.size()) {}
        CFieldName(const std::string& name) noexcept : CFieldName(std::string_view(name)) {}
        // A character array names the text up to its first zero (a literal
        // without its terminator; a buffer only up to its string's end).
        template <size_t N>
        CFieldName(const char (&text)[N]) noexcept : CFieldName(std::string_view(text, ::strnlen(text, N))) {}
        CFieldName(const void* pName, size_t uLength) noexcept : m_p(static_cast<const uint8_t*>(pName)), m_Length(uLength) {}
        CFieldName(const CFieldName& other) noexcept;
        CFieldName& operator=(const CFieldName& other) noexcept;

        const uint8_t* Data() const noexcept { return m_bNumeric ? m_au8Numeric : m_p; }
        size_t Length() const noexcept { return m_Length; }

    private:
        const uint8_t* m_p = nullptr;
        size_t m_Length = 0;
        bool m_bNumeric = false;
        uint8_t m_au8Numeric[4] = {};
    };

    // One name/data pair for AddFields.
    struct TFieldToAdd {
        CFieldName Name;
        const void* pData;
        uint32_t uDataLength;
    };

    // ---- exceptions ------------------------------------------------------

    struct CBlobException : public CRuntimeError {
        explicit CBlobException(const std::string& message) : CRuntimeError(message) {}
        KORVO_CLONEABLE(CBlobException)
    };
    // Format errors of an image ("CMultiFieldBlob(pSerialized): ...").
    struct CInvalidSerializedBlobException : public CBlobException {
        explicit CInvalidSerializedBlobException(const std::string& message) : CBlobException(message) {}
        KORVO_CLONEABLE(CInvalidSerializedBlobException)
    };
    // Header, size and existence errors of a memory-mapped file.
    struct CInvalidMemoryMappedFileException : public CInvalidSerializedBlobException {
        explicit CInvalidMemoryMappedFileException(const std::string& message) : CInvalidSerializedBlobException(message) {}
        KORVO_CLONEABLE(CInvalidMemoryMappedFileException)
    };
    // "CMultiFieldBlob(mem-mapped file): Failed to open existing file" followed
    // by ', Win32 Error <n> "<text>"'.
    struct CFailedToOpenMemoryMappedFileException : public CBlobException {
        explicit CFailedToOpenMemoryMappedFileException(const std::string& message) : CBlobException(message) {}
        KORVO_CLONEABLE(CFailedToOpenMemoryMappedFileException)
    };
    struct CRequiresDecryptionKeyException : public CBlobException {
        explicit CRequiresDecryptionKeyException(const std::string& message) : CBlobException(message) {}
        KORVO_CLONEABLE(CRequiresDecryptionKeyException)
    };
    // "ZLib decompression failed", "ZLib compression failed".
    struct CPreprocessingFailedException : public CBlobException {
        explicit CPreprocessingFailedException(const std::string& message) : CBlobException(message) {}
        KORVO_CLONEABLE(CPreprocessingFailedException)
    };
    // "CMultiFieldBlob: Unable to grow blob".
    struct CUnableToGrowBlobException : public CBlobException {
        CUnableToGrowBlobException() : CBlobException("CMultiFieldBlob: Unable to grow blob") {}
        KORVO_CLONEABLE(CUnableToGrowBlobException)
    };
    struct CFieldAlreadyExistsException : public CBlobException {
        explicit CFieldAlreadyExistsException(const std::string& message) : CBlobException(message) {}
        KORVO_CLONEABLE(CFieldAlreadyExistsException)
    };
    // "CMultiFieldBlob(pParent,FieldName): Field does not exist"; record
    // classes throw it with "Field does not exist".
    struct CFieldDoesNotExistException : public CBlobException {
        explicit CFieldDoesNotExistException(const std::string& message) : CBlobException(message) {}
        KORVO_CLONEABLE(CFieldDoesNotExistException)
    };
    // "CMultiFieldBlob: Attempt to update a field that has a registered child".
    struct CAttemptToUpdateFieldWithRegisteredChildException : public CBlobException {
        CAttemptToUpdateFieldWithRegisteredChildException()
            : CBlobException("CMultiFieldBlob: Attempt to update a field that has a registered child") {}
        KORVO_CLONEABLE(CAttemptToUpdateFieldWithRegisteredChildException)
    };
    // "GetNumericFieldName(): not numeric" (the class name is spelled so).
    struct CFieldNameNotNumeriCBlobException : public CBlobException {
        CFieldNameNotNumeriCBlobException() : CBlobException("GetNumericFieldName(): not numeric") {}
        KORVO_CLONEABLE(CFieldNameNotNumeriCBlobException)
    };
    // "GetFieldDataAsCString() zero-length or not null-terminated".
    struct CStringFieldNotTerminatedException : public CBlobException {
        CStringFieldNotTerminatedException() : CBlobException("GetFieldDataAsCString() zero-length or not null-terminated") {}
        KORVO_CLONEABLE(CStringFieldNotTerminatedException)
    };
    // "CMultiFieldBlob: Failed to flush changes to memory mapped file".
    struct CFlushMemoryMappedFileFailedException : public CBlobException {
        CFlushMemoryMappedFileFailedException() : CBlobException("CMultiFieldBlob: Failed to flush changes to memory mapped file") {}
        KORVO_CLONEABLE(CFlushMemoryMappedFileFailedException)
    };

    // ---- construction ------------------------------------------------------

    // The empty blob (copy-on-write over a static ten-byte image).
    explicit CMultiFieldBlob(uint32_t uNumIndexEntriesToReserve = 0, uint32_t uGrowthReserve = 0);

    // From an image in memory. eOwnership is one of eMakeCopyOfSerializedBlob,
    // eCopyOnWrite, eTakeOwnershipOfMallocedSerializedBlob (pSerialized came
    // from malloc and passes to the object once the constructor returns; when
    // it throws, the caller still owns it) or eFixedSizeUnowned (pSerialized
    // must be writable and outlive the object). uExpectedSizeOfSerializedImage is the
    // size of the caller's buffer including any unused growth area behind
    // the image. pDecryptionKey: 16 bytes, needed for encrypted images.
    CMultiFieldBlob(EMemoryOwnership eOwnership, const void* pSerialized, uint32_t uExpectedSizeOfSerializedImage,
                    uint32_t uNumIndexEntriesToReserve = 7, uint32_t uGrowthReserve = 10240,
                    const uint8_t* pDecryptionKey = nullptr);

    // Over a memory-mapped file, opened exclusively (a second open of the same
    // file, from any process, fails until this object is destroyed). A missing
    // file is created with the empty image in eReadWrite mode. In eReadWrite
    // mode the view extends uSizeOfGrowthArea bytes past the image, so the
    // blob can grow that much; on destruction the file is cut to size + spare.
    CMultiFieldBlob(const std::string& fileName, EMemoryMappedFileAccessMode eAccessMode, uint32_t uSizeOfGrowthArea,
                    uint32_t uNumIndexEntriesToReserve = 7);

    // A child object editing the field of pParent in place. The field must
    // exist and hold a blob image; at most one child may be registered on a
    // field. The parent must outlive the child; a child must outlive its own
    // children. A compressed or encrypted field is decoded into the parent's
    // field while the child lives; the child's destructor writes its output
    // form back, so the parent never keeps an encrypted record's plaintext.
    CMultiFieldBlob(CMultiFieldBlob* pParent, const CFieldName& fieldName);
    // The same for a field that may hold an encrypted image (16-byte key).
    CMultiFieldBlob(CMultiFieldBlob* pParent, const CFieldName& fieldName, const uint8_t* pDecryptionKey);

    // Makes a child object in the caller's storage (placement); the caller
    // destroys it with DestroyInPlace. Same rules as the child constructor.
    static CMultiFieldBlob* ConstructChildInPlace(void* pStorage, CMultiFieldBlob* pParent, const CFieldName& fieldName);
    static void DestroyInPlace(CMultiFieldBlob* pBlob) noexcept;

    // A plaintext copy (index, growth reserve); the copy has no children and
    // writes plaintext images. Copies of a copy-on-write blob share its image.
    CMultiFieldBlob(const CMultiFieldBlob& other);
    CMultiFieldBlob& operator=(const CMultiFieldBlob& other);
    CMultiFieldBlob(CMultiFieldBlob&&) = delete;
    CMultiFieldBlob& operator=(CMultiFieldBlob&&) = delete;

    virtual ~CMultiFieldBlob();

    // Exchanges all state, including key, IV and auto-preprocessing settings.
    void Swap(CMultiFieldBlob& other) noexcept;

    // ---- serialized image --------------------------------------------------

    // Brings the blob into its output form (compressed or encrypted when so
    // set) and returns the image; *puLength receives size + spare of that form.
    virtual const uint8_t* GetSerializedImage(uint32_t* puLength);
    // The output image as a vector.
    std::vector<uint8_t> GetSerializedImageCopy();

    // From now on the output image is zlib-compressed at uLevel (1..9).
    void SetAutoZLibCompression(uint16_t uLevel);
    // From now on the output image is encrypted with the 16-byte key and a
    // fresh random IV.
    void SetAutoAES128Encryption(const uint8_t* pKey);
    // Output plaintext images; forgets key, IV and level.
    void ClearAutoPreprocessing() noexcept;
    uint8_t GetAutoPreprocessCode() const noexcept { return m_eAutoPreprocessCode; }
    uint16_t GetAutoZLibCompressionLevel() const noexcept { return m_u16AutoZLibCompressionLevel; }

    // ---- field access (each brings the plaintext form first) --------------

    uint32_t GetNumFields();
    // Data of the named field and its length, or null when absent;
    // *puIndexPosition receives the field's index position.
    const uint8_t* FindField(const CFieldName& name, uint32_t* puDataLength = nullptr,
                             uint32_t* puIndexPosition = nullptr);
    bool FieldExists(const CFieldName& name) { return FindField(name) != nullptr; }
    // Writable view of a field's data (for in-place edits of fixed-size data).
    uint8_t* FindFieldForUpdate(const CFieldName& name, uint32_t* puDataLength = nullptr);

    // By index position (0 .. GetNumFields()-1, in name order).
    const uint8_t* GetFieldName(uint32_t uIndexPosition, uint16_t* puNameLength);
    const uint8_t* GetFieldData(uint32_t uIndexPosition, uint32_t* puDataLength);
    uint32_t GetNumericFieldName(uint32_t uIndexPosition);          // CFieldNameNotNumeriCBlobException
    const char* GetFieldDataAsCString(uint32_t uIndexPosition);     // CStringFieldNotTerminatedException

    // Typed helpers: false when the field is absent; CBlobException with
    // "CMultiFieldBlob: Field has wrong size" when a number field is not
    // exactly its width.
    bool GetFieldAsU32(const CFieldName& name, uint32_t* pu32Value);
    bool GetFieldAsU16(const CFieldName& name, uint16_t* pu16Value);
    bool GetFieldAsU8(const CFieldName& name, uint8_t* pu8Value);
    bool GetFieldAsU64(const CFieldName& name, uint64_t* pu64Value);
    // Text of a zero-terminated string field (CStringFieldNotTerminatedException).
    bool GetFieldAsString(const CFieldName& name, std::string* pValue);

    // ---- edits --------------------------------------------------------------

    // CFieldAlreadyExistsException "CMultiFieldBlob::AddField(): Field already exists".
    void AddField(const CFieldName& name, const void* pData, uint32_t uDataLength);
    // Adds (returns true) or replaces the data of an existing field (false).
    bool AddOrUpdateField(const CFieldName& name, const void* pData, uint32_t uDataLength);
    // Typed forms: numbers little-endian; strings with their terminating zero.
    bool AddOrUpdateFieldU32(const CFieldName& name, uint32_t u32Value);
    bool AddOrUpdateFieldU16(const CFieldName& name, uint16_t u16Value);
    bool AddOrUpdateFieldU8(const CFieldName& name, uint8_t u8Value);
    bool AddOrUpdateFieldU64(const CFieldName& name, uint64_t u64Value);
    bool AddOrUpdateFieldString(const CFieldName& name, std::string_view text);
    // Adds all at once; a name colliding with an existing field or another in
    // the list throws CFieldAlreadyExistsException
    // "CMultiFieldBlob::AddFields(): duplicate field name" and nothing is added.
    void AddFields(const std::vector<TFieldToAdd>& fields);
    // Replaces the data of an existing field (CFieldDoesNotExistException
    // "CMultiFieldBlob::UpdateField(): Field does not exist" when absent).
    void UpdateField(const CFieldName& name, const void* pData, uint32_t uDataLength);
    // Stores pNewChild's output image as the data of the field (added when
    // absent). With bFailIfExists an existing field throws
    // CFieldAlreadyExistsException "CMultiFieldBlob::UpdateField(pNewChild): duplicate field name".
    void UpdateField(const CFieldName& name, CMultiFieldBlob* pNewChild, bool bFailIfExists = false);
    // Adds a field holding the empty blob image (a new nested blob).
    void AddEmptyChildField(const CFieldName& name);
    // Removes the field; false when it did not exist.
    bool DeleteField(const CFieldName& name);

    // Changes of a field with a registered child throw
    // CAttemptToUpdateFieldWithRegisteredChildException.

    // ---- memory-mapped file -------------------------------------------------

    // Writes the changes of the mapped view to the file
    // (CFlushMemoryMappedFileFailedException on failure; no-op otherwise).
    void FlushMemoryMappedFile();

    // ---- iteration in index (name) order ----------------------------------

    struct TField {
        const uint8_t* pName;
        uint16_t uNameLength;
        const uint8_t* pData;
        uint32_t uDataLength;
        uint32_t uIndexPosition;
        std::string_view Name() const noexcept { return {reinterpret_cast<const char*>(pName), uNameLength}; }
    };
    class index_iterator_impl {
    public:
        index_iterator_impl(CMultiFieldBlob* pBlob, uint32_t uPos) noexcept : m_pBlob(pBlob), m_uPos(uPos) {}
        TField Get() const;
        void Next() noexcept { ++m_uPos; }
        bool Equals(const index_iterator_impl& o) const noexcept { return m_pBlob == o.m_pBlob && m_uPos == o.m_uPos; }
        uint32_t Position() const noexcept { return m_uPos; }

    private:
        CMultiFieldBlob* m_pBlob;
        uint32_t m_uPos;
    };
    class index_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = TField;
        using difference_type = std::ptrdiff_t;
        using pointer = const TField*;
        using reference = TField;
        explicit index_iterator(index_iterator_impl impl) noexcept : m_Impl(impl) {}
        TField operator*() const { return m_Impl.Get(); }
        index_iterator& operator++() noexcept { m_Impl.Next(); return *this; }
        index_iterator operator++(int) noexcept { index_iterator t = *this; m_Impl.Next(); return t; }
        bool operator==(const index_iterator& o) const noexcept { return m_Impl.Equals(o.m_Impl); }
        bool operator!=(const index_iterator& o) const noexcept { return !m_Impl.Equals(o.m_Impl); }

    private:
        index_iterator_impl m_Impl;
    };
    // Brings the plaintext form; the iterators are invalidated by any change.
    index_iterator begin();
    index_iterator end();

    // ---- state (for callers and tests) ------------------------------------

    EMemoryOwnership GetMemoryOwnership() const noexcept { return m_eMemoryOwnership; }
    ECacheState GetCacheState() const noexcept;
    uint32_t GetSizeOfSerializedBlob();  // of the current main image
    uint32_t GetSizeOfSpareCapacity();
    uint32_t GetSizeOfBlobBufferIncludingUnusedAreaAtEnd() const noexcept { return m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd; }
    uint32_t GetSizeOfUnusedAreaAfterEndOfBlob() const noexcept { return m_uSizeOfUnusedAreaAfterEndOfBlob; }
    uint32_t GetGrowthReserve() const noexcept { return m_uGrowthReserve; }
    uint32_t GetNumRegisteredChildren() const noexcept { return m_uNumRegisteredChildren; }
    CMultiFieldBlob* GetParentBlob() const noexcept { return m_pParentBlob; }
    EMemoryMappedFileAccessMode GetMemoryMappedFileAccessMode() const noexcept { return m_eMemoryMappedFileAccessMode; }

private:
    friend class CMultiFieldBlobImpl;  // helper functions of the CMultiFieldBlob*.cpp files

    // Start of the main image (inside the parent for children).
    uint8_t* Image() const noexcept;
    uint32_t HeaderSize() const noexcept;
    uint32_t HeaderSpare() const noexcept;
    bool MainIsPlaintext() const noexcept;

    void InitFromImage(const void* pSerialized, uint32_t uExpectedSize, const uint8_t* pDecryptionKey);
    void OpenMappedFile(const std::string& fileName, uint32_t uSizeOfGrowthArea);
    void CloseMappedFile(bool bConstructionFailed) noexcept;
    void BuildIndex();
    void UnpreprocessBlob(const uint8_t* pDecryptionKey = nullptr);
    void PlacePlaintext(CBlobBuffer plain);
    void PreprocessBlob();
    void PreprocessChildren();
    void PlaceOutputImage(const uint8_t* pImage, uint32_t uLength);
    void ReplaceOwnFieldInParent(const uint8_t* pImage, uint32_t uLength);
    void RecursivelyEnsureSizeOfSpareCapacity(uint64_t uRequired, uint64_t uExtra);
    void ResizeField(uint32_t uIndexPosition, int64_t iDelta);
    void RemoveField(uint32_t uIndexPosition);
    void ReplaceFieldData(uint32_t uIndexPosition, const void* pData, uint32_t uDataLength);
    void AppendField(const CFieldName& name, const void* pData, uint32_t uDataLength);
    void OnModified() noexcept;
    void CheckInvariants() const noexcept;
    void DiscardCache() noexcept;
    void RenumberChildren() noexcept;
    bool Lookup(const uint8_t* pName, size_t uNameLength, uint32_t* puPos);
    void CheckFieldChangeAllowed(uint32_t uIndexPosition) const;
    void SetHeaderSizes(uint32_t uSize, uint32_t uSpare) noexcept;
    uint32_t FieldDataOffset(uint32_t uIndexPosition) const noexcept;
    void UnregisterFromParent() noexcept;
    void DetachFromParent() noexcept;
    void InitChild(const CFieldName& fieldName, const uint8_t* pDecryptionKey);
    void TakeOwnedImage(CBlobBuffer image) noexcept;
    void SetCache(CBlobBuffer cache, bool bPlaintext) noexcept;
    bool CacheHoldsOutputForm() const noexcept { return m_CachedSerializedBlob && !m_bCacheIsPlaintext; }
    CBlobBuffer DecodePreprocessed(const uint8_t* pDecryptionKey);
    CBlobBuffer BuildOutputImage();
    const uint8_t* CachedImage(uint32_t* puLength) const noexcept;

    // Object state.
    CMultiFieldBlob* m_pParentBlob = nullptr;
    uint32_t m_uIndexPosInParent = 0;
    EMemoryOwnership m_eMemoryOwnership = eCopyOnWrite;
    // Owned exactly when m_eMemoryOwnership is
    // eTakeOwnershipOfMallocedSerializedBlob; empty for children.
    CBlobBuffer m_SerializedBlob;
    std::vector<TFieldHeaderOffset> m_Index;
    uint32_t m_uSizeOfBlobBufferIncludingUnusedAreaAtEnd = 0;
    uint32_t m_uSizeOfUnusedAreaAfterEndOfBlob = 0;
    uint32_t m_uGrowthReserve = 0;
    uint32_t m_uNumRegisteredChildren = 0;
    bool m_bChildrenModified = false;
    std::unique_ptr<platform::CMappedFile> m_pMappedFile;
    uint64_t m_uSizeOfExistingFile = 0;
    bool m_bMappedFileEnlarged = false;  // the file was lengthened for the view
    EMemoryMappedFileAccessMode m_eMemoryMappedFileAccessMode = eNotMemoryMappedFile;
    // The other form of the blob (see ECacheState); owned unless it is a
    // copy-on-write caller's image.
    CBlobBuffer m_CachedSerializedBlob;
    bool m_bCacheIsPlaintext = false;
    uint32_t m_uSizeOfCacheIncludingUnusedAreaAtEnd = 0;
    uint32_t m_uSizeOfUnusedCacheAfterEndOfBlob = 0;
    uint8_t m_eAutoPreprocessCode = ePlaintext;
    bool m_bHaveKey = false;
    uint8_t m_au8AESKey[cuAESKeySize] = {};
    uint8_t m_au8AESIV[cuAESBlockSize] = {};
    uint16_t m_u16AutoZLibCompressionLevel = 0;
};

}  // namespace common
