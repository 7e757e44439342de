// Feeds arbitrary text to the configuration reader, then looks up every key it
// defined through each typed getter and a sub-database of its namespace.
// Malformed text must end in a CRuntimeError (the base of every configuration
// exception); anything else escapes and is reported.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/CConfigDatabase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    std::string text(reinterpret_cast<const char*>(pData), size);
    try {
        common::CConfigDatabase db(text, false);
        const common::CHierarchicalNamedArgs tree = db.Snapshot();
        for (const auto& [nameSpace, args] : tree.Spaces()) {
            for (const auto& [name, value] : args.Entries()) {
                std::string dotted = nameSpace.empty() ? name : nameSpace + "." + name;
                try {
                    std::string s;
                    int32_t i;
                    uint32_t u;
                    bool b;
                    db.GetString(dotted, &s);
                    db.GetBoolean(dotted, &b);
                    try {
                        db.GetSignedNumber(dotted, &i);
                    } catch (const common::CRuntimeError&) {
                    }
                    db.GetUnsignedNumber(dotted, &u);
                } catch (const common::CRuntimeError&) {
                }
                try {
                    db.GetSubDatabase(nameSpace)->GetString(name, nullptr);
                } catch (const common::CRuntimeError&) {
                }
            }
        }
    } catch (const common::CRuntimeError&) {
    }
    return 0;
}
