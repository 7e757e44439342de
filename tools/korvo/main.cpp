// korvo: the command-line host of the updater library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "Commands.h"
#include "LibraryLoader.h"

int main(int argc, char** argv) {
    CLI::App app{"korvo - brings software on local disk up to date from the Korvo content network"};
    app.require_subcommand(1);
    std::string library;
    app.add_option("--library", library, "Path of libKorvoAPIUpdater.so (default: $KORVO_LIBRARY, else next to korvo)");

    auto* check = app.add_subcommand(
        "check", "Ask whether the updater's own package in the current directory must be updated (CheckForUpdate); exit 0 when it must");
    auto* selfUpdate = app.add_subcommand(
        "self-update", "Download and install the announced updater package into the current directory (RunUpdate); exit 0 on success");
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
            bool ok = *check ? loader.CheckForUpdate() : loader.RunUpdate();
            std::fflush(stdout);
            return ok ? 0 : 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvo: %s\n", korvo::Printable(e.what(), true).c_str());
        return 2;
    }
    return exitCode;
}
