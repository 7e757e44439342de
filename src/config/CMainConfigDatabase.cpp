/*
 * Keeps one shared CMainConfigDatabase per process, built on first request either from the first
 * config file found or from the built-in default text. FindMainConfigFile checks the executable
 * directory, then the current directory, then the environment value. GetMainConfigDatabase creates
 * the database under s_MainLock, and ResetMainConfigDatabase clears it under the same lock.
 */
#include "config/CMainConfigDatabase.h"

#include <cstdlib>
#include <mutex>

#include "config/DefaultConfigText.h"
#include "platform/FileSystem.h"
#include "platform/ModulePath.h"

namespace common {

namespace {
std::mutex s_MainLock;
std::shared_ptr<CMainConfigDatabase> s_pMain;

// A directory carrying the config file's name does not count, so the search goes on to the next
// place.
bool IsFile(const std::string& path) { return platform::FileExists(path) && !platform::IsDirectory(path); }

// A directory that already ends in "/" gets no second one: "dir/" and "dir" both give
// "dir/Korvo.cfg".
std::string JoinPath(const std::string& directory, const char* name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}
}  // namespace

CMainConfigDatabase::CMainConfigDatabase(const std::string& textOrFileName, bool bIsFile)
    : CConfigDatabase(textOrFileName, bIsFile), m_FileName(bIsFile ? textOrFileName : std::string()) {}

CMainConfigDatabase::~CMainConfigDatabase() = default;

std::string FindMainConfigFile(const std::string& executableDirectory, const std::string& currentDirectory,
                               const char* pEnvironmentValue) {
    std::string path = JoinPath(executableDirectory, cszConfigFileName);
    if (IsFile(path)) return path;
    path = JoinPath(currentDirectory, cszConfigFileName);
    if (IsFile(path)) return path;
    // An unset or empty variable is skipped; a set value is used as the path exactly as given.
    if (pEnvironmentValue != nullptr && *pEnvironmentValue != '\0' && IsFile(pEnvironmentValue))
        return pEnvironmentValue;
    return std::string();
}

std::string FindMainConfigFile() {
    return FindMainConfigFile(platform::ExecutableDirectory(), platform::CurrentDirectory(),
                              std::getenv(cszConfigFileEnvironmentVariable));
}

std::shared_ptr<CMainConfigDatabase> GetMainConfigDatabase() {
    std::lock_guard lock(s_MainLock);
    // If reading or parsing throws, s_pMain stays null, so the next call searches and reads again.
    if (!s_pMain) {
        std::string file = FindMainConfigFile();
        s_pMain = file.empty() ? std::make_shared<CMainConfigDatabase>(DefaultConfigText(), false)
                               : std::make_shared<CMainConfigDatabase>(file, true);
    }
    return s_pMain;
}

void ResetMainConfigDatabase() {
    // Declared before the lock guard, pOld is destroyed after the lock is released, so when it
    // held the last reference the old database is destroyed outside the lock.
    std::shared_ptr<CMainConfigDatabase> pOld;
    std::lock_guard lock(s_MainLock);
    pOld.swap(s_pMain);
}

}  // namespace common
