// User-facing message texts by numeric identifier.
//
// The texts are read from the string table of the host program where the
// system has one (see SetResourceReader), and are built into the library for
// hosts without them and systems without resources; the built-in ones are
// kept in blocks of 16 identifiers
// like a resource string table, so an identifier in a block that holds texts
// but none of its own reads as an empty text, and one in any other block is
// not found.
//
// Failures are CErrorCodeException with the Windows-error kind, so the code
// and its text are appended: "Failed to find string" (1814, the identifier's
// block does not exist) and "Failed to convert string" (122, the UTF-8 form
// would exceed 2,047 bytes). Thread-safe: the table is constant.
#pragma once

#include <cstdint>
#include <string>

namespace common {

class CStringTable {
public:
    // Identifiers of the texts the library uses.
    enum : uint32_t {
        cuTicketExpired = 14008,
        cuNotLoggedIn = 14009,
        cuPreauthenticationFailed = 14020,
    };

    // The process-wide table, created on first use.
    static CStringTable& GetInstance();

    virtual ~CStringTable() = default;
    // The module whose texts are read (null: the host program).
    virtual void SetResourceModule(void* hModule) = 0;
    // Reads the string resource uId of a module (null: the host program):
    // true with the text when the module has the identifier's block of 16
    // (an identifier of the block without a text of its own gives ""), false
    // when it has no such block or no resources at all.
    using CResourceReader = bool (*)(void* hModule, uint32_t uId, std::u16string& text);
    // Where the system keeps string resources in programs (Windows), the
    // library's front end passes their reader here: the module's own texts
    // are then used, and the built-in ones where it has none.
    virtual void SetResourceReader(CResourceReader reader) = 0;
    // The text as UTF-8.
    virtual std::string GetString(uint32_t uId) = 0;
    // The text as UTF-16 code units.
    virtual std::u16string GetWideString(uint32_t uId) = 0;

    class CImpl;
};

}  // namespace common
