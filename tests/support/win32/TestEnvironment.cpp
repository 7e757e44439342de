// Linked into every test binary. On Windows the stores of the machine
// passphrase are the system registry, which the test run keeps in a Wine
// prefix of its own (see tests/CMakeLists.txt); the blob stores a test may
// still open go to the temporary directory.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct CTestStores {
    CTestStores() {
        std::error_code ec;
        std::string dir = (std::filesystem::temp_directory_path(ec) / "korvo-test-stores").string();
        if (std::getenv("KORVO_MACHINE_REGISTRY") == nullptr)
            _putenv_s("KORVO_MACHINE_REGISTRY", (dir + "/MachineRegistry.blob").c_str());
        if (std::getenv("KORVO_USER_REGISTRY") == nullptr)
            _putenv_s("KORVO_USER_REGISTRY", (dir + "/UserRegistry.blob").c_str());
    }
} s_TestStores;

}  // namespace
