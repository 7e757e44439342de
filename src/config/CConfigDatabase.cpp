/*
 * Implements the configuration database. The constructor loads text or a regular file into the
 * shared namespace tree. Getters split a dotted name, merge the namespace path under a shared lock
 * and look up the key, and the numeric and boolean getters parse that string. Setters write into
 * the named namespace under the exclusive lock, and error messages are cut to cuMaxMessageLength
 * characters.
 */
#include "config/CConfigDatabase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <sstream>

#include "platform/FileSystem.h"

namespace common {

namespace {
constexpr size_t cuMaxMessageLength = 256;

[[noreturn]] void ThrowBadNumber(const std::string& text, const char* kind) {
    throw CRuntimeError(("Bad number string: '" + text + "' is not a " + kind + " number").substr(0, cuMaxMessageLength));
}

// The whole text in base 10 as by strtoll/strtoull, refusing anything that
// does not fit the target type rather than wrapping or saturating it.
template <typename T>
T ParseDecimal(const std::string& text, const char* kind) {
    const char* pBegin = text.c_str();
    char* pEnd = nullptr;
    errno = 0;
    bool bInRange;
    T result;
    if constexpr (std::numeric_limits<T>::is_signed) {
        long long value = std::strtoll(pBegin, &pEnd, 10);
        // The value is parsed as long long and then range-checked, so "3000000000" is refused for
        // int32_t instead of wrapping.
        bInRange = errno != ERANGE && value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
        result = static_cast<T>(value);
    } else {
        // strtoull accepts a sign and negates; a negative unsigned is refused.
        size_t first = text.find_first_not_of(" \t\n\v\f\r");
        unsigned long long value = std::strtoull(pBegin, &pEnd, 10);
        // For example, "-0" parses to 0 without ERANGE but is still refused by the sign check.
        bInRange = errno != ERANGE && value <= std::numeric_limits<T>::max() &&
                   (first == std::string::npos || text[first] != '-');
        result = static_cast<T>(value);
    }
    // No digits (pEnd == pBegin) or trailing text such as "12 " or "12abc" is refused. Leading
    // whitespace is skipped by the conversion and accepted.
    if (pEnd == pBegin || *pEnd != '\0' || !bInRange) ThrowBadNumber(text, kind);
    return result;
}
template <typename T>
bool GetNumber(const CConfigDatabase& db, const std::string& name, T* pValue, const char* kind) {
    std::string text;
    if (!db.GetString(name, &text)) return false;
    T value = ParseDecimal<T>(text, kind);
    if (pValue != nullptr) *pValue = value;
    return true;
}
}  // namespace

CConfigTree::CConfigTree() : m_pArgs(std::make_shared<CHierarchicalNamedArgs>()) {}

CConfigTree::CConfigTree(std::shared_ptr<CHierarchicalNamedArgs> pArgs) : m_pArgs(std::move(pArgs)) {}

CConfigTree::~CConfigTree() = default;

CHierarchicalNamedArgs CConfigTree::Snapshot() const {
    std::shared_lock lock(m_Lock);
    return *m_pArgs;
}

CConfigDatabase::CConfigDatabase(const std::string& textOrFileName, bool bIsFile) {
    if (!bIsFile) {
        m_pArgs->LoadText(textOrFileName);
        return;
    }
    // A FIFO or device named as the file is refused, never waited on.
    int error = 0;
    std::FILE* pFile = platform::OpenRegularFileForReading(textOrFileName, error);
    if (pFile == nullptr) {
        // The error text is added only when the open failed because the path is not a regular
        // file.
        std::string reason = error == platform::ciNotARegularFile ? " (" + platform::RegularFileErrorText(error) + ")" : "";
        throw CRuntimeError(("Failed to open config file " + textOrFileName + reason).substr(0, cuMaxMessageLength));
    }
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pFile)) > 0) text.append(buffer, n);
    bool bFailed = std::ferror(pFile) != 0;
    std::fclose(pFile);
    if (bFailed) throw CRuntimeError(("Failed to read config file " + textOrFileName).substr(0, cuMaxMessageLength));
    std::istringstream in(text);
    // The file name is passed so that format errors can name the file and line.
    m_pArgs->LoadStream(in, textOrFileName);
}

CConfigDatabase::CConfigDatabase(std::shared_ptr<CHierarchicalNamedArgs> pArgs) : CConfigTree(std::move(pArgs)) {}

CConfigDatabase::~CConfigDatabase() = default;

std::shared_ptr<CConfigDatabase> CConfigDatabase::GetSubDatabase(const std::string& nameSpacePath) const {
    auto pArgs = std::make_shared<CHierarchicalNamedArgs>();
    {
        std::shared_lock lock(m_Lock);
        // The merged pairs are copied into the new tree's root namespace. The sub-database
        // therefore shares nothing with this one, and later changes to either are not seen by the
        // other.
        pArgs->FindOrCreate("") = m_pArgs->Merged(nameSpacePath);
    }
    // Built with new because this constructor is protected, so std::make_shared could not reach
    // it.
    return std::shared_ptr<CConfigDatabase>(new CConfigDatabase(std::move(pArgs)));
}

bool CConfigDatabase::GetString(const std::string& name, std::string* pValue) const {
    std::string nameSpacePath;
    std::string key;
    SplitDottedName(name, nameSpacePath, key);
    std::shared_lock lock(m_Lock);
    // Merging builds a fresh copy for every lookup, and the lock is held for it so setters cannot
    // change the tree meanwhile.
    CNamedArgs merged = m_pArgs->Merged(nameSpacePath);
    const std::string* pFound = merged.Find(key);
    if (pFound == nullptr || pFound->empty()) return false;  // undefined or empty: not found
    if (pValue != nullptr) *pValue = *pFound;
    return true;
}

bool CConfigDatabase::GetSignedNumber(const std::string& name, int32_t* pValue) const {
    return GetNumber(*this, name, pValue, "signed");
}

bool CConfigDatabase::GetUnsignedNumber(const std::string& name, uint32_t* pValue) const {
    return GetNumber(*this, name, pValue, "unsigned");
}

bool CConfigDatabase::GetBoolean(const std::string& name, bool* pValue) const {
    std::string text;
    if (!GetString(name, &text)) return false;
    if (pValue != nullptr) *pValue = text == "on" || text == "yes" || text == "1";
    return true;
}

void CConfigDatabase::SetString(const std::string& name, const std::string& value) {
    std::string nameSpacePath;
    std::string key;
    SplitDottedName(name, nameSpacePath, key);
    std::unique_lock lock(m_Lock);
    // FindOrCreate makes the namespace if it does not exist yet, so a setter can introduce a new
    // path.
    m_pArgs->FindOrCreate(nameSpacePath).Set(key, value);
}

void CConfigDatabase::SetUnsignedNumber(const std::string& name, uint32_t uValue) {
    SetString(name, std::to_string(uValue));
}

}  // namespace common
