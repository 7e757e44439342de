/*
 * Serves keys and typed values from one memory-mapped blob file that several processes may share.
 * Each operation runs through CImpl::Run or Write under an in-process recursive mutex. Acquire
 * takes a named lock derived from the file's full path, maps the file and builds the top key.
 * After the operation, Release flushes if anything was written, then unmaps and unlocks, unless
 * caller handles are still out. Handles (CPublicKey) mark their key in use and are counted, so the
 * file stays open and locked while any handle lives. Iterators hold a weak token of their key and
 * read as ended once the file has been let go.
 */
#include "blob/CBlobRegistry.h"

// Crypto++ puts MD5 in its Weak namespace behind this macro. Here MD5 only turns a path into a
// lock name of fixed length.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "blob/CBlobKey.h"
#include "blob/CMultiFieldBlob.h"
#include "core/DebugAssert.h"
#include "core/HexText.h"
#include "platform/FileSystem.h"
#include "platform/NamedLock.h"

namespace common {

namespace {

// Field name of the top key in the root blob (see the header).
const char cTopKeyName[] = "TopKey";

// Opening a file that the lock admitted us to can still fail while a process
// that does not take the lock (or one that just died) has it open.
constexpr int ciOpenRetries = 10;
// Ten retries with this pause: eleven attempts in all, about one second of waiting before giving
// up.
constexpr auto cOpenRetryPause = std::chrono::milliseconds(100);

[[noreturn]] void Fail(const std::string& text) { throw CBlobException(text); }

std::string FullPath(const std::string& fileName) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(fileName, ec);
    // When the path cannot be made absolute, the name as given is used, so a lock name can always
    // be derived.
    if (ec) path = fileName;
    // Symbolic links are resolved as far as the path exists, so two names of
    // one file share the lock; the rest is normalised lexically.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    return (ec ? path.lexically_normal() : canonical).string();
}

// The path the file is opened by: the full path of its directory, and its
// own name as given. A link at the name itself stays a link, so that the
// mapped file can refuse to write through it (CMappedFile) instead of being
// handed the link's target.
std::string OpenPath(const std::string& fileName) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(fileName, ec);
    if (ec) path = fileName;
    const std::filesystem::path leaf = path.filename();
    // A name with no leaf of its own (empty, "." or "..") has no link to keep, so the whole path
    // is resolved.
    if (leaf.empty() || leaf == "." || leaf == "..") return FullPath(fileName);
    // Only the directory part goes through FullPath. The leaf is appended unchanged.
    return (std::filesystem::path(FullPath(path.parent_path().string())) / leaf).string();
}

}  // namespace

std::string CBlobRegistry::LockDigest(const std::string& fileName) {
    std::string path = FullPath(fileName);
    // Lower-casing ASCII letters gives names that differ only in case one lock.
    for (char& c : path)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    CryptoPP::Weak::MD5 md5;
    uint8_t digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.CalculateDigest(digest, reinterpret_cast<const uint8_t*>(path.data()), path.size());
    // The 16-byte digest becomes 32 hex characters, so the lock name has the same length whatever
    // the path.
    return common::HexEncode(digest, sizeof digest, true);
}


// ---------------------------------------------------------------------------
class CBlobRegistry::CImpl {
public:
    // Read-only implies mustExist: a read-only open never creates the file. The lock name follows
    // links all the way (FullPath), while the open path keeps the leaf as given (OpenPath).
    CImpl(const std::string& fileName, bool mustExist, uint32_t timeoutMs, bool readOnly)
        : m_FileName(fileName),
          m_FullPath(OpenPath(fileName)),
          m_bReadOnly(readOnly),
          m_bMustExist(mustExist || readOnly),
          m_uTimeoutMs(timeoutMs),
          m_FileMutex("BlobRegistryMutex_" + LockDigest(fileName)) {
        // A lock that cannot be created fails the registry at construction, before any file is
        // touched.
        if (!m_FileMutex.Valid())
            Fail("Failed to create file access mutex" +
                 (m_FileMutex.FailureText().empty() ? std::string() : ": " + m_FileMutex.FailureText()));
    }

    // Handles and iterators each hold a shared pointer to CImpl, so when it is destroyed no handle
    // is left and Release can let the file go.
    ~CImpl() { ReleaseNoThrow(); }

    // Runs f with the file open, then lets the file go unless a caller holds
    // a key.
    template <typename F>
    auto Run(F&& f) -> decltype(f()) {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        // A no-op while the file is already open, which is the case whenever handles are out.
        Acquire();
        try {
            if constexpr (std::is_void_v<decltype(f())>) {
                f();
                Release();
            } else {
                auto result = f();
                Release();
                return result;
            }
        } catch (...) {
            ReleaseNoThrow();
            throw;
        }
    }

    // Run for operations that may change the file: the view is flushed when
    // the file is let go. Reads change nothing and skip the flush.
    template <typename F>
    auto Write(F&& f) -> decltype(f()) {
        return Run([&] {
            // Set before f runs, so a change that throws halfway is still flushed when the file is
            // let go.
            m_bDirty = true;
            return f();
        });
    }

    // Valid only inside Run or Write, or while a handle keeps the file open; otherwise m_pTopKey
    // is null.
    CBlobKey& TopKey() noexcept { return *m_pTopKey; }

    // Hands out a caller handle for key.
    KeyPtr MakeHandle(const std::shared_ptr<CImpl>& self, CBlobKey* key);
    // Called from a handle's destructor. Dropping the last handle lets the file go; being
    // noexcept, a flush failure here is swallowed.
    void DropHandle(CBlobKey* key) noexcept {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        key->SetInUse(false);
        --m_uHandles;
        ReleaseNoThrow();
    }

    // Recursive because CBlobIterator::Current takes it and then calls AtEnd, which takes it
    // again.
    std::recursive_mutex m_Mutex;
    const std::string m_FileName;
    const std::string m_FullPath;
    const bool m_bReadOnly;

private:
    void Acquire() {
        if (m_pRootBlob) return;
        // Checked before the lock, so a missing file fails without waiting for the timeout.
        if (m_bMustExist && !platform::FileExists(m_FullPath)) Fail("File does not exist: " + m_FileName);
        // A lock that times out does not stop the open. OpenFile then turns a busy file into
        // CInUseException instead of retrying.
        bool locked = m_FileMutex.Lock(m_uTimeoutMs);
        try {
            OpenFile(locked);
            // A new or empty file gets the top key field and is marked dirty, so the field is
            // flushed even when only reads follow.
            if (m_pRootBlob->GetNumFields() == 0) {
                const std::vector<uint8_t>& image = CBlobKey::EmptyKeyImage();
                m_pRootBlob->AddField(cTopKeyName, image.data(), uint32_t(image.size()));
                m_bDirty = true;
            }
            m_pTopKey = std::make_unique<CBlobKey>(cTopKeyName, m_pRootBlob.get());
        } catch (...) {
            // Top key before root blob, since the key's blobs are children of it. The lock is
            // released only if it was taken.
            m_pTopKey.reset();
            m_pRootBlob.reset();
            if (locked) m_FileMutex.Unlock();
            throw;
        }
    }

    void OpenFile(bool locked) {
        for (int attempt = 0;; ++attempt) {
            try {
                m_pRootBlob = std::make_unique<CMultiFieldBlob>(
                    m_FullPath, m_bReadOnly ? CMultiFieldBlob::eReadOnly : CMultiFieldBlob::eReadWrite, cuGrowthArea);
                return;
            } catch (const CMultiFieldBlob::CFailedToOpenMemoryMappedFileException& e) {
                // Held open by someone else: wait only if the lock said the
                // file should be ours.
                if (!locked) throw CInUseException();
                // Reached only with the lock held: attempts 0 to 9 pause and retry, and attempt 10
                // gives up with the mapping error.
                if (attempt == ciOpenRetries) Fail(std::string("Cannot open blob archive file: ") + e.what());
            } catch (const CMultiFieldBlob::CBlobException& e) {
                // Damaged or not a blob: waiting does not help.
                Fail(std::string("Cannot open blob archive file: ") + e.what());
            }
            std::this_thread::sleep_for(cOpenRetryPause);
        }
    }

    void Release() {
        // While any handle is out, the file stays open and locked between operations.
        if (!m_pRootBlob || m_uHandles != 0) return;
        bool flushed = true;
        // A read-only mapping is never flushed.
        if (m_bDirty && !m_bReadOnly) {
            try {
                m_pRootBlob->FlushMemoryMappedFile();
            } catch (...) {
                flushed = false;
            }
        }
        // State is cleared and the lock is released before a flush failure is reported, so a
        // failed flush never leaves the file locked or open.
        m_bDirty = false;
        m_pTopKey.reset();
        m_pRootBlob.reset();  // closing cuts the file to its used size
        m_FileMutex.Unlock();
        if (!flushed) throw CMultiFieldBlob::CFlushMemoryMappedFileFailedException();
    }

    void ReleaseNoThrow() noexcept {
        try {
            Release();
        } catch (...) {
        }
    }

    const bool m_bMustExist;
    const uint32_t m_uTimeoutMs;
    platform::CNamedLock m_FileMutex;
    // Destroyed top key first: its blobs are children of the root blob.
    std::unique_ptr<CMultiFieldBlob> m_pRootBlob;
    std::unique_ptr<CBlobKey> m_pTopKey;
    // Number of live CPublicKey objects; while it is non-zero, Release keeps the file.
    uint32_t m_uHandles = 0;
    bool m_bDirty = false;  // a change was made since the file was opened
};

// ---------------------------------------------------------------------------
namespace {

using RegistryImplPtr = std::shared_ptr<CBlobRegistry::CImpl>;

// Walks one blob of a key (its subkeys or its values blob) by index
// position, reading under the registry's lock. Once the key object is gone
// (the file was let go) the iterator reads as ended.
template <typename T, CMultiFieldBlob& (CBlobKey::*Blob)() noexcept>
class CBlobIterator : public IRegistryIteratorImpl<T> {
public:
    // The life token is taken at construction; once the key object is destroyed, every later read
    // sees the iterator as ended.
    CBlobIterator(RegistryImplPtr pRegistry, CBlobKey* pKey, uint32_t position)
        : m_pRegistry(std::move(pRegistry)), m_pKey(pKey), m_Alive(pKey->LifeToken()), m_uPosition(position) {}

    std::unique_ptr<IRegistryIteratorImpl<T>> Clone() const override { return std::make_unique<CBlobIterator>(*this); }
    bool AtEnd() const override {
        std::lock_guard<std::recursive_mutex> lock(m_pRegistry->m_Mutex);
        // The end iterators use position UINT32_MAX, which is past any field count.
        return m_Alive.expired() || m_uPosition >= (m_pKey->*Blob)().GetNumFields();
    }
    bool Equals(const IRegistryIteratorImpl<T>& other) const override {
        auto* o = dynamic_cast<const CBlobIterator*>(&other);
        // Compares the key pointer and the position only; the lock is not taken and the file is
        // not read.
        return o != nullptr && o->m_pKey == m_pKey && o->m_uPosition == m_uPosition;
    }
    // Only the position moves; nothing is read, so no lock is needed.
    void Next() override { ++m_uPosition; }
    T Current() const override {
        std::lock_guard<std::recursive_mutex> lock(m_pRegistry->m_Mutex);
        // The name is taken before anything can fail, so the error text names the key whenever it
        // still exists.
        std::string keyName = m_Alive.expired() ? std::string() : m_pKey->Name();
        try {
            if (AtEnd()) Fail("past the end");
            CMultiFieldBlob& blob = (m_pKey->*Blob)();
            uint16_t nameLength = 0;
            const uint8_t* name = blob.GetFieldName(m_uPosition, &nameLength);
            uint32_t length = 0;
            const uint8_t* data = blob.GetFieldData(m_uPosition, &length);
            if constexpr (std::is_same_v<T, std::string>) {
                return std::string(reinterpret_cast<const char*>(name), nameLength);
            } else {
                CRegistryValue value;
                value.name.assign(reinterpret_cast<const char*>(name), nameLength);
                // Decoded through ReadValueImage, so a damaged value blob also ends up as the
                // "Failed to query key" error.
                value.data = CBlobKey::ReadValueImage(data, length, &value.uType);
                return value;
            }
        } catch (const std::exception&) {
            Fail("Failed to query key " + keyName + (std::is_same_v<T, std::string> ? " for subkey info" : " for value info"));
        }
    }

private:
    RegistryImplPtr m_pRegistry;
    CBlobKey* m_pKey;
    std::weak_ptr<void> m_Alive;
    uint32_t m_uPosition;
};

using CBlobSubKeyIterator = CBlobIterator<std::string, &CBlobKey::SubKeysBlob>;
using CBlobValueIterator = CBlobIterator<CRegistryValue, &CBlobKey::ValuesBlob>;

}  // namespace

// The handle a caller holds: forwards every operation to its key under the
// registry's lock, and gives the key back when destroyed.
class CBlobKey::CPublicKey : public IKey {
public:
    // MakeHandle marks the key in use and counts the handle; the destructor undoes both.
    CPublicKey(RegistryImplPtr pRegistry, CBlobKey* pKey) noexcept : m_pRegistry(std::move(pRegistry)), m_pKey(pKey) {}
    ~CPublicKey() override { m_pRegistry->DropHandle(m_pKey); }

    // Only the lock is taken: while this handle lives, the file is open and the key object exists.
    std::string GetName() const override {
        std::lock_guard<std::recursive_mutex> lock(m_pRegistry->m_Mutex);
        return Key().Name();
    }
    KeyPtr CreateSubKey(const std::string& path, bool failIfExists) override {
        // The new handle is made inside Write, so the count rises before Release runs and the file
        // stays open for it.
        return Write([&] { return m_pRegistry->MakeHandle(m_pRegistry, Key().CreateSubKey(path, failIfExists)); });
    }
    KeyPtr OpenSubKey(const std::string& path) override {
        // Opening is a read, so nothing is marked dirty; a key already held is refused.
        return Run([&] { return m_pRegistry->MakeHandle(m_pRegistry, Key().OpenSubKey(path, true)); });
    }
    void DeleteSubKey(const std::string& path) override {
        Write([&] { Key().DeleteSubKey(path, false); });
    }
    void DeleteSubKeyTree(const std::string& path) override {
        Write([&] { Key().DeleteSubKey(path, true); });
    }
    bool SubKeyExists(const std::string& path) override {
        // Find gives null for a missing component instead of throwing, so a missing key answers
        // false.
        return Run([&] { return Key().Find(path) != nullptr; });
    }
    void RenameSubKey(const std::string& oldName, const std::string& newName) override {
        Write([&] { Key().RenameSubKey(oldName, newName); });
    }
    void SetBinaryValue(const std::string& name, const void* pData, uint32_t length) override {
        Write([&] { SetBinary(Key(), name, pData, length); });
    }
    void SetNumberValue(const std::string& name, uint32_t value) override {
        Write([&] { SetNumber(Key(), name, value); });
    }
    void SetStringValue(const std::string& name, const std::string& text) override {
        Write([&] { SetString(Key(), name, text); });
    }
    void GetBinaryValue(const std::string& name, void* pBuffer, uint32_t bufferSize, uint32_t* pLength) override {
        Run([&] { GetBinary(Key(), name, pBuffer, bufferSize, pLength); });
    }
    void GetNumberValue(const std::string& name, uint32_t* pValue) override {
        Run([&] { GetNumber(Key(), name, pValue); });
    }
    std::string GetStringValue(const std::string& name) override {
        return Run([&] { return GetString(Key(), name); });
    }
    void DeleteValue(const std::string& name) override {
        Write([&] {
            CheckValueName(name);
            Key().DeleteValue(name);
        });
    }
    bool ValueExists(const std::string& name) override {
        return Run([&] {
            CheckValueName(name);
            return Key().ValuesBlob().FieldExists(name);
        });
    }
    CSubKeyIterator SubKeysBegin() override {
        // Iterators are made without opening the file: they only record the key and read later
        // under the lock.
        return CSubKeyIterator(std::make_unique<CBlobSubKeyIterator>(m_pRegistry, &Key(), 0));
    }
    CSubKeyIterator SubKeysEnd() override {
        return CSubKeyIterator(std::make_unique<CBlobSubKeyIterator>(m_pRegistry, &Key(), UINT32_MAX));
    }
    CValueIterator ValuesBegin() override {
        return CValueIterator(std::make_unique<CBlobValueIterator>(m_pRegistry, &Key(), 0));
    }
    CValueIterator ValuesEnd() override {
        return CValueIterator(std::make_unique<CBlobValueIterator>(m_pRegistry, &Key(), UINT32_MAX));
    }

    // Value operations shared with the registry's by-path forms.
    static void SetBinary(CBlobKey& key, const std::string& name, const void* pData, uint32_t length) {
        CheckValueName(name);
        // A zero length is refused before the data pointer is checked, so zero length with a null
        // pointer reports PositiveLength.
        if (length == 0) Fail("PositiveLength");
        if (pData == nullptr) Fail("NonNullCallerDataPtr");
        key.SetValue(name, eRegistryValueBinary, pData, length);
    }
    static void SetNumber(CBlobKey& key, const std::string& name, uint32_t value) {
        CheckValueName(name);
        uint8_t bytes[4];
        // Stored little-endian: 0x01020304 becomes the bytes 04 03 02 01, and GetNumber
        // reassembles them in the same order.
        for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(value >> (8 * i));
        key.SetValue(name, eRegistryValueNumber, bytes, 4);
    }
    static void SetString(CBlobKey& key, const std::string& name, const std::string& text) {
        CheckValueName(name);
        // An embedded zero would cut the string at read time, so it is refused and reported as a
        // string-versus-binary mismatch.
        if (text.find('\0') != std::string::npos)
            throw CTypeMismatchException(name, eRegistryValueString, eRegistryValueBinary);
        // Stored with its terminating zero: "ab" becomes 3 bytes.
        key.SetValue(name, eRegistryValueString, text.c_str(), uint32_t(text.size() + 1));
    }
    static void GetBinary(CBlobKey& key, const std::string& name, void* pBuffer, uint32_t bufferSize,
                          uint32_t* pLength) {
        CheckValueName(name);
        if (pLength == nullptr) Fail("NonNullCallerBytesPtr");
        // A null buffer asks only for the length; a buffer with size 0 is refused.
        if (pBuffer != nullptr && bufferSize == 0) Fail("CallerBufSizeNonZero");
        std::vector<uint8_t> data = key.GetValue(name, eRegistryValueBinary);
        if (pBuffer == nullptr) {
            *pLength = uint32_t(data.size());
            return;
        }
        // The copy is cut to the buffer: with a 4-byte buffer and 10 stored bytes, 4 are copied
        // and *pLength is 4, not 10.
        uint32_t count = std::min<uint32_t>(bufferSize, uint32_t(data.size()));
        if (count != 0) std::memcpy(pBuffer, data.data(), count);
        *pLength = count;
    }
    static void GetNumber(CBlobKey& key, const std::string& name, uint32_t* pValue) {
        CheckValueName(name);
        if (pValue == nullptr) Fail("NonNullCallersNumberPtr");
        std::vector<uint8_t> data = key.GetValue(name, eRegistryValueNumber);
        // A number value of any length other than 4 is reported as binary.
        if (data.size() != 4) throw CTypeMismatchException(name, eRegistryValueNumber, eRegistryValueBinary);
        *pValue = uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 24);
    }
    static std::string GetString(CBlobKey& key, const std::string& name) {
        CheckValueName(name);
        std::vector<uint8_t> data = key.GetValue(name, eRegistryValueString);
        // Exactly one zero byte, at the end; anything else is not a string.
        if (data.empty() || data.back() != 0 || std::find(data.begin(), data.end() - 1, 0) != data.end() - 1)
            throw CTypeMismatchException(name, eRegistryValueString, eRegistryValueBinary);
        // The terminating zero is left off the returned string.
        return std::string(data.begin(), data.end() - 1);
    }

private:
    CBlobKey& Key() const noexcept {
        KORVO_CHECK(m_pKey, "BlobRegistry.cpp", __LINE__);
        return *m_pKey;
    }
    template <typename F>
    auto Run(F&& f) -> decltype(f()) {
        return m_pRegistry->Run(std::forward<F>(f));
    }
    template <typename F>
    auto Write(F&& f) -> decltype(f()) {
        return m_pRegistry->Write(std::forward<F>(f));
    }

    RegistryImplPtr m_pRegistry;
    CBlobKey* m_pKey;
};

KeyPtr CBlobRegistry::CImpl::MakeHandle(const std::shared_ptr<CImpl>& self, CBlobKey* key) {
    // The handle is built before the key is marked and counted, so a failed allocation leaves
    // neither changed.
    auto handle = std::make_unique<CBlobKey::CPublicKey>(self, key);
    key->SetInUse(true);
    ++m_uHandles;
    return handle;
}

// ---------------------------------------------------------------------------
CBlobRegistry::CBlobRegistry(const std::string& fileName, bool mustExist, uint32_t timeoutMs, bool readOnly)
    : m_pImpl(std::make_shared<CImpl>(fileName, mustExist, timeoutMs, readOnly)) {}

CBlobRegistry::~CBlobRegistry() = default;

const std::string& CBlobRegistry::GetFileName() const noexcept { return m_pImpl->m_FileName; }

bool CBlobRegistry::IsReadOnly() const noexcept { return m_pImpl->m_bReadOnly; }

namespace {
// A caller handle on the top key (empty path) or on the key at the path.
KeyPtr HandleAt(const std::shared_ptr<CBlobRegistry::CImpl>& impl, const std::string& path, bool create) {
    CBlobKey& top = impl->TopKey();
    CBlobKey* key = &top;
    if (path.empty()) {
        // The top key is not looked up by path, so being held is checked here directly.
        if (top.InUse()) Fail("key is already open");
    } else {
        // Both forms refuse a key a caller already holds.
        key = create ? top.CreateSubKey(path, false) : top.OpenSubKey(path, true);
    }
    return impl->MakeHandle(impl, key);
}
}  // namespace

KeyPtr CBlobRegistry::CreateKey(const std::string& path) {
    // Write, because a missing key on the path is created.
    return m_pImpl->Write([&] { return HandleAt(m_pImpl, path, true); });
}

KeyPtr CBlobRegistry::OpenKey(const std::string& path) {
    return m_pImpl->Run([&] { return HandleAt(m_pImpl, path, false); });
}

void CBlobRegistry::DeleteKey(const std::string& path) {
    // Checked before the file is opened or locked.
    if (path.empty()) Fail("Cannot delete root key");
    m_pImpl->Write([&] { m_pImpl->TopKey().DeleteSubKey(path, false); });
}

void CBlobRegistry::DeleteKeyTree(const std::string& path) {
    if (path.empty()) Fail("Cannot delete root key");
    m_pImpl->Write([&] { m_pImpl->TopKey().DeleteSubKey(path, true); });
}

bool CBlobRegistry::KeyExists(const std::string& path) {
    // The empty path is the top key, which Acquire ensures is always present.
    return m_pImpl->Run([&] { return path.empty() || m_pImpl->TopKey().Find(path) != nullptr; });
}

namespace {
// The key a by-path value operation works on (the top key for "").
CBlobKey& KeyAt(CBlobRegistry::CImpl& impl, const std::string& path) {
    CBlobKey& top = impl.TopKey();
    // checkInUse is false, so by-path value operations also work on keys a caller holds through a
    // handle.
    return path.empty() ? top : *top.OpenSubKey(path, false);
}
}  // namespace

void CBlobRegistry::SetStringValue(const std::string& keyPath, const std::string& name, const std::string& text) {
    m_pImpl->Write([&] { CBlobKey::CPublicKey::SetString(KeyAt(*m_pImpl, keyPath), name, text); });
}

void CBlobRegistry::SetNumberValue(const std::string& keyPath, const std::string& name, uint32_t value) {
    m_pImpl->Write([&] { CBlobKey::CPublicKey::SetNumber(KeyAt(*m_pImpl, keyPath), name, value); });
}

void CBlobRegistry::SetBinaryValue(const std::string& keyPath, const std::string& name, const void* pData,
                                   uint32_t length) {
    m_pImpl->Write([&] { CBlobKey::CPublicKey::SetBinary(KeyAt(*m_pImpl, keyPath), name, pData, length); });
}

void CBlobRegistry::GetBinaryValue(const std::string& keyPath, const std::string& name, void* pBuffer,
                                   uint32_t bufferSize, uint32_t* pLength) {
    m_pImpl->Run(
        [&] { CBlobKey::CPublicKey::GetBinary(KeyAt(*m_pImpl, keyPath), name, pBuffer, bufferSize, pLength); });
}

void CBlobRegistry::GetNumberValue(const std::string& keyPath, const std::string& name, uint32_t* pValue) {
    m_pImpl->Run([&] { CBlobKey::CPublicKey::GetNumber(KeyAt(*m_pImpl, keyPath), name, pValue); });
}

std::string CBlobRegistry::GetStringValue(const std::string& keyPath, const std::string& name) {
    return m_pImpl->Run([&] { return CBlobKey::CPublicKey::GetString(KeyAt(*m_pImpl, keyPath), name); });
}

void CBlobRegistry::DeleteValue(const std::string& keyPath, const std::string& name) {
    m_pImpl->Write([&] {
        CBlobKey& key = KeyAt(*m_pImpl, keyPath);
        CBlobKey::CheckValueName(name);
        key.DeleteValue(name);
    });
}

bool CBlobRegistry::ValueExists(const std::string& keyPath, const std::string& name) {
    return m_pImpl->Run([&] {
        // Find is used instead of OpenSubKey, so a missing key answers false instead of throwing.
        // The name is still checked on that path.
        CBlobKey* key = keyPath.empty() ? &m_pImpl->TopKey() : m_pImpl->TopKey().Find(keyPath);
        CBlobKey::CheckValueName(name);
        return key != nullptr && key->ValuesBlob().FieldExists(name);
    });
}

}  // namespace common
