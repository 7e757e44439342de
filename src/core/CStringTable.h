// User-facing message texts by numeric identifier.
//
// The texts are built into the library (a shared object has no string
// resources to read them from); they are kept in blocks of 16 identifiers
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
    // The module whose texts are read (null: the host program). The texts are
    // built in, so this changes nothing.
    virtual void SetResourceModule(void* hModule) = 0;
    // The text as UTF-8.
    virtual std::string GetString(uint32_t uId) = 0;
    // The text as UTF-16 code units.
    virtual std::u16string GetWideString(uint32_t uId) = 0;

    class CImpl;
};

}  // namespace common
