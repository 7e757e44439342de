/*
 * File helpers for the updater: setting the read-only and hidden flags, deleting with retries,
 * writing a whole file through platform::CReplaceFile, removing a directory tree, and querying
 * size and existence. Failures throw common exceptions rather than returning codes.
 */
#include "updater/BootstrapperFiles.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/CRuntimeError.h"
#include "core/DebugAssert.h"
#include "core/Win32Error.h"
#include "platform/FileSystem.h"
#include "platform/ReplaceFile.h"

namespace updater {

void SetFileAttributeFlags(const std::string& name, bool readOnly, bool hidden) {
    auto attributes = platform::GetFileAttributes(name);
    if (!attributes) throw common::CErrorCodeException("Failed to get file attributes", common::eErrorKindWin32, 0);
    uint32_t wanted = *attributes;
    wanted = readOnly ? (wanted | platform::cuFileAttributeReadOnly) : (wanted & ~platform::cuFileAttributeReadOnly);
    wanted = hidden ? (wanted | platform::cuFileAttributeHidden) : (wanted & ~platform::cuFileAttributeHidden);
    // Leaves the file untouched when both flags already have the wanted values.
    if (wanted == *attributes) return;
    if (!platform::SetFileAttributes(name, wanted))
        throw common::CErrorCodeException("Failed to set file attributes", common::eErrorKindWin32, 0);
}

void DeleteFileWithRetry(const std::string& name, double budgetSeconds, uint32_t pauseMs) {
    // For example 10.0 seconds with a 100 ms pause gives 100 attempts, with a pause after each
    // failure; a budget shorter than one pause gives 0 attempts and a throw.
    auto attempts = static_cast<int64_t>(budgetSeconds / (pauseMs / 1000.0));
    SetFileAttributeFlags(name, false, false);
    bool deleted = false;
    uint32_t lastError = 0;
    for (int64_t i = 0; i < attempts; ++i) {
        if (platform::DeleteFile(name)) {
            deleted = true;
            break;
        }
        lastError = common::GetLastWin32Error();
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    if (!deleted) {
        // Puts back the error of the last failed attempt before the exception is built.
        common::SetLastWin32Error(lastError);
        throw common::CErrorCodeException("ERROR: delete of " + name + " failed", common::eErrorKindWin32, 0);
    }
    // A successful delete call is checked again by looking for the file.
    if (IsExistingFile(name)) throw common::CRuntimeError("ERROR: deleted " + name + " but the file is still there");
}

void WriteWholeFile(const std::string& name, const void* data, size_t size) {
    platform::CReplaceFile file;
    if (file.Open(name) != 0) throw common::CRuntimeError("Cannot open output file '%s'", name.c_str());
    // A zero size skips Write but still commits, which leaves an empty file.
    if ((size != 0 && file.Write(data, size) != 0) || file.Commit() != 0)
        throw common::CRuntimeError("Failed to write output file '%s'", name.c_str());
}

void DeleteDirectoryTree(const std::string& directory) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        std::string path = entry.path().string();
        // Symbolic links to directories are removed as entries, not followed.
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            DeleteDirectoryTree(path);
        } else if (!fs::remove(entry.path(), ec) || ec) {
            throw common::CRuntimeError("Failed to remove file", common::cStaticText);
        }
    }
    // The directory itself goes last, after its contents; a directory that cannot be listed yields
    // no entries and then fails here.
    if (!fs::remove(directory, ec) || ec) throw common::CRuntimeError("Failed to remove directory", common::cStaticText);
}

uint64_t QueryFileSize(const std::string& name) {
    if (platform::IsDirectory(name)) throw common::CRuntimeError(name + " expected to be file but is a directory");
    // A size that cannot be read is reported as 0.
    return platform::FileSize(name).value_or(0);
}

bool IsExistingFile(const std::string& name) { return platform::FileExists(name) && !platform::IsDirectory(name); }

bool IsExistingDirectory(const std::string& name) { return platform::IsDirectory(name); }

}  // namespace updater
