// Linked into every test binary: before any test runs, the stores that hold
// the machine passphrase's installation id and per-user value are moved into
// the build tree (next to the programs' directory when KORVO_BIN_DIR is set,
// else a per-user temporary directory), unless the caller chose others. Test
// runs, and the programs they start, then never write /var/lib/korvo or the
// home directory.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

struct CTestStores {
    CTestStores() {
        const char* bin = std::getenv("KORVO_BIN_DIR");
        std::string dir = bin != nullptr && bin[0] == '/' ? std::string(bin) + "/../test-stores"
                                                          : "/tmp/korvo-test-stores-" + std::to_string(::getuid());
        ::setenv("KORVO_MACHINE_REGISTRY", (dir + "/MachineRegistry.blob").c_str(), 0);
        ::setenv("KORVO_USER_REGISTRY", (dir + "/UserRegistry.blob").c_str(), 0);
    }
} s_TestStores;

}  // namespace
