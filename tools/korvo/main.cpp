// korvo: the command-line host of the updater library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "CErrorLineWatch.h"
#include "Commands.h"
#include "LibraryLoader.h"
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
    std::string library;
    app.add_option("--library", library, "Path of libKorvoAPIUpdater.so (default: $KORVO_LIBRARY, else next to korvo)");

    auto* check = app.add_subcommand(
        "check",
        "Ask whether the updater's own package in the current directory must be updated (CheckForUpdate); exit 0 when "
        "it must, 1 when nothing is to update, 2 on error");
    auto* selfUpdate = app.add_subcommand("self-update",
                                          "Download and install the announced updater package into the current "
                                          "directory (RunUpdate); exit 0 when installed, 2 on error");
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
