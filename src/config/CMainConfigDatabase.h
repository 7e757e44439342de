// The process-wide configuration database read from "Korvo.cfg".
//
// Which file, decided on first use:
//   1. "Korvo.cfg" in the directory of the running executable;
//   2. "Korvo.cfg" in the current directory;
//   3. the file named by the environment variable "KORVO_CLIENT_CONFIG_FILE";
//   4. otherwise the built-in default text (DefaultConfigText.h).
// The first that exists as a file is read; the two fixed places win over the
// environment variable.
//
// Thread-safety: GetMainConfigDatabase may be called from any thread; the
// database is created once under a lock and shared by counted pointers.
#pragma once

#include <memory>
#include <string>

#include "config/CConfigDatabase.h"

namespace common {

inline constexpr const char* cszConfigFileName = "Korvo.cfg";
inline constexpr const char* cszConfigFileEnvironmentVariable = "KORVO_CLIENT_CONFIG_FILE";

class CMainConfigDatabase : public CConfigDatabase {
public:
    // Reads the file (bIsFile) or the text; see CConfigDatabase.
    CMainConfigDatabase(const std::string& textOrFileName, bool bIsFile);
    ~CMainConfigDatabase() override;

    // Full name of the file read; empty when the built-in default was used.
    const std::string& GetFileName() const noexcept { return m_FileName; }

private:
    std::string m_FileName;
};

// The file the main database would read now, by the order above; empty when
// none exists and the built-in default applies.
std::string FindMainConfigFile();
// The same choice from the given places; pEnvironmentValue is the value of
// "KORVO_CLIENT_CONFIG_FILE" or null when it is not set.
std::string FindMainConfigFile(const std::string& executableDirectory, const std::string& currentDirectory,
                               const char* pEnvironmentValue);

// The shared main database, read on the first call. A failure to read or
// parse propagates to the caller and the next call tries again.
std::shared_ptr<CMainConfigDatabase> GetMainConfigDatabase();

// Drops the shared database so that the next GetMainConfigDatabase reads the
// configuration again (for tests that change the current directory, the
// environment or the file). Holders of the old database keep it.
void ResetMainConfigDatabase();

}  // namespace common
