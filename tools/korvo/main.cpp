// korvo: the command-line host of the updater library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "CErrorLineWatch.h"
#include "ClientSettingsWarning.h"
#include "Commands.h"
#include "LibraryLoader.h"
#include "UpdateCommands.h"
#include "config/CMainConfigDatabase.h"
#include "platform/StandardOutputForwarder.h"

namespace {

// Exit statuses of the update commands.
constexpr int cnExitOk = 0;  // check: an update is needed; self-update: installed
constexpr int cnExitNothingToUpdate = 1;
constexpr int cnExitError = 2;

// CheckForUpdate answers false both when nothing is to update and when it
// failed; only its error line on standard output tells them apart. The
// output is passed through unchanged while korvo watches for that line.
int RunCheck(korvo::CLibraryLoader& loader) {
    korvo::CErrorLineWatch watch("ERROR: CheckForUpdate - ");
    platform::CStandardOutputForwarder forwarder([&watch](const char* p, size_t n) { watch.Feed(p, n); });
    const bool bWatching = forwarder.IsActive();
    const bool bNeeded = loader.CheckForUpdate();
    forwarder.Finish();
    if (bNeeded) return cnExitOk;
    // Without the pipe an error cannot be told apart: report the plain answer.
    return bWatching && watch.Seen() ? cnExitError : cnExitNothingToUpdate;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"korvo - brings software on local disk up to date from the Korvo content network"};
    app.require_subcommand(1);
    // Options start with "-" on every system, so a path such as "/games/x"
    // stays an argument on Windows too.
    app.allow_windows_style_options(false);
    std::string library;
    app.add_option("--library", library,
                   "Path of " KORVO_LIBRARY_FILE_NAME " (default: $KORVO_LIBRARY, else next to korvo)");

    auto* check = app.add_subcommand(
        "check",
        "Ask whether the updater's own package in the current directory must be updated (CheckForUpdate); exit 0 when "
        "it must, 1 when nothing is to update, 2 on error");
    auto* selfUpdate = app.add_subcommand("self-update",
                                          "Download and install the announced updater package into the current "
                                          "directory (RunUpdate); exit 0 when installed, 2 on error");
    korvo::CAppUpdateOptions update;
    auto* updateCommand = app.add_subcommand(
        "update",
        "Bring every depot of an application in DIR to the announced version (KorvoGameUpdater001); on a terminal a "
        "progress bar, else one line per status change; exit 0 when updated, 2 on failure");
    updateCommand->add_option("APPID", update.uAppId, "Application id")->required();
    updateCommand->add_option("DIR", update.directory, "Installation directory")->required();
    auto* beta = updateCommand->add_option("--beta", update.betaPassword, "Beta version password");
    updateCommand->add_flag("--verify", update.bVerify, "Check every existing file against the signed checksums");
    updateCommand->add_flag("--json", update.bJson, "One JSON object per progress step and a final result object");
    updateCommand->add_option("--limit-rate", update.u64LimitRate,
                              "Average download rate limit in bytes per second (0: as configured)");

    korvo::CAppUpdateOptions verify;
    verify.bVerify = true;
    verify.bReportRepairs = true;
    auto* verifyCommand = app.add_subcommand(
        "verify",
        "Check every file of an application in DIR against the signed checksums, fetch what is wrong or missing and "
        "list what was repaired; exit 0 when done, 2 on failure");
    verifyCommand->add_option("APPID", verify.uAppId, "Application id")->required();
    verifyCommand->add_option("DIR", verify.directory, "Installation directory")->required();
    verifyCommand->add_flag("--json", verify.bJson, "JSON lines as for update; the result lists what was repaired");

    uint32_t uDownloadAppId = 0;
    std::string depotPath;
    std::string localFile;
    bool bDownloadJson = false;
    auto* downloadCommand = app.add_subcommand(
        "download", "Download one file of an application's depots (KorvoGameFileDownload001); exit 0 when "
                    "downloaded, 2 on failure");
    downloadCommand->add_option("APPID", uDownloadAppId, "Application id")->required();
    downloadCommand->add_option("DEPOT-PATH", depotPath, "Path of the file in the depot")->required();
    downloadCommand->add_option("LOCAL-FILE", localFile, "File to write")->required();
    downloadCommand->add_flag("--json", bDownloadJson, "JSON lines for progress and result");

    auto* inspect = app.add_subcommand("inspect", "Show the contents of the files the updater reads and writes");
    inspect->require_subcommand(1);

    int exitCode = 0;
    korvo::SetupCommands("", app, exitCode);
    korvo::SetupCommands("inspect", *inspect, exitCode);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvo: %s\n", korvo::Printable(e.what(), true).c_str());
        return 1;
    }

    try {
        // The file the library is about to read, as it will find it.
        if (*updateCommand || *verifyCommand || *downloadCommand || *check || *selfUpdate)
            korvo::WarnAboutUnknownSettings(common::FindMainConfigFile());
        if (*updateCommand || *verifyCommand) {
            korvo::CAppUpdateOptions& options = *updateCommand ? update : verify;
            // An empty DIR would put the install record and the depots at the
            // file system's root: refused before the library is even loaded.
            if (options.directory.empty())
                throw std::runtime_error("DIR is empty: give the installation folder");
            options.bBeta = *updateCommand && beta->count() > 0;
            korvo::CLibraryLoader loader(library);
            return korvo::RunAppUpdate(loader, options);
        }
        if (*downloadCommand) {
            korvo::CLibraryLoader loader(library);
            return korvo::RunFileDownload(loader, uDownloadAppId, depotPath, localFile, bDownloadJson);
        }
        if (*check || *selfUpdate) {
            korvo::CLibraryLoader loader(library);
            if (*check) return RunCheck(loader);
            // RunUpdate answers false only when it failed.
            bool bInstalled = loader.RunUpdate();
            std::fflush(stdout);
            return bInstalled ? cnExitOk : cnExitError;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvo: %s\n", korvo::Printable(e.what(), true).c_str());
        return cnExitError;
    }
    return exitCode;
}
