/*
 * Serves message texts by identifier. A reader installed by the front end is asked first, and the
 * built-in sorted table is the fallback. GetString converts the UTF-16 result to UTF-8 and rejects
 * long ones. Both failure paths set the last Win32 error before building a CErrorCodeException, so
 * its code and text are appended. The reader and module are atomics, so they may be set while
 * other threads read.
 */
#include "core/CStringTable.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "core/CRuntimeError.h"
#include "core/Win32Error.h"

namespace common {

namespace {

struct CEntry {
    uint32_t uId;
    const char16_t* pText;
};

// Sorted by identifier.
constexpr CEntry cEntries[] = {
    {CStringTable::cuTicketExpired, u"Your ticket has expired. Please log in again."},
    {CStringTable::cuNotLoggedIn, u"You are not logged in."},
    {CStringTable::cuPreauthenticationFailed, u"Pre-authentication failed."},
};

// Block of an identifier: its value divided by 16, e.g. 14008 and 14009 in block 875, 14020 in
// block 876.
constexpr uint32_t cuStringsPerBlock = 16;
// The UTF-8 form is made in a buffer of this many bytes (one kept for a
// terminator).
constexpr size_t cuConvertBufferSize = 2047;

// CErrorCodeException with code 0 reads the last Win32 error back, so setting it first makes the
// given code appear in the text.
[[noreturn]] void Fail(const char* message, uint32_t uLastError) {
    SetLastWin32Error(uLastError);
    throw CErrorCodeException(message, eErrorKindWin32, 0, 0);
}

void AppendUtf8(std::string& out, char32_t c) {
    // Encodes one code point in 1 to 4 bytes by range: below 0x80, 0x800, 0x10000, otherwise four.
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        bool high = c >= 0xD800 && c <= 0xDBFF;
        bool low = c >= 0xDC00 && c <= 0xDFFF;
        // A high surrogate followed by a low one combines, e.g. D801 DC37 gives 0x10000 + (1 <<
        // 10) + 0x37 = 0x10437, and the low unit is consumed.
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (high || low) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

}  // namespace

class CStringTable::CImpl : public CStringTable {
public:
    void SetResourceModule(void* hModule) override { m_pModule.store(hModule); }
    void SetResourceReader(CResourceReader reader) override { m_Reader.store(reader); }

    std::string GetString(uint32_t uId) override {
        std::string text = ToUtf8(GetWideString(uId));
        // The limit keeps room for a terminator: 2,046 bytes pass, 2,047 fail with error 122.
        if (text.size() >= cuConvertBufferSize) Fail("Failed to convert string", cuErrorInsufficientBuffer);
        return text;
    }

    std::u16string GetWideString(uint32_t uId) override {
        // A reader returning false falls through to the built-in table.
        if (CResourceReader reader = m_Reader.load()) {
            std::u16string text;
            if (reader(m_pModule.load(), uId, text)) return text;
        }
        const uint32_t uBlock = uId / cuStringsPerBlock;
        // Finds the first entry of the identifier's block; this relies on the table being sorted.
        auto inBlock = std::find_if(std::begin(cEntries), std::end(cEntries),
                                    [&](const CEntry& e) { return e.uId / cuStringsPerBlock == uBlock; });
        // Example: 13990 is in block 874, which holds no entry, so it fails with 1814.
        if (inBlock == std::end(cEntries)) Fail("Failed to find string", cuErrorResourceNameNotFound);
        auto found = std::find_if(inBlock, std::end(cEntries), [&](const CEntry& e) { return e.uId == uId; });
        // The block exists but lacks the identifier, e.g. 14010 in block 875, so the text is
        // empty.
        return found == std::end(cEntries) ? std::u16string() : std::u16string(found->pText);
    }

private:
    std::atomic<void*> m_pModule{nullptr};
    std::atomic<CResourceReader> m_Reader{nullptr};
};

CStringTable& CStringTable::GetInstance() {
    // Built once on first call; construction of a function-local static is thread-safe.
    static CImpl s_Table;
    return s_Table;
}

}  // namespace common
