// korvo: the command-line host of the updater library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "LibraryLoader.h"

int main(int argc, char** argv) {
    CLI::App app{"korvo - brings software on local disk up to date from the Korvo content network"};
    app.require_subcommand(1);
    std::string library;
    app.add_option("--library", library, "Path of libKorvoAPIUpdater.so (default: $KORVO_LIBRARY, else next to korvo)");

    auto* check = app.add_subcommand("check", "Ask whether the updater's own package must be updated (CheckForUpdate); exit 0 when it must");
    auto* selfUpdate = app.add_subcommand("self-update", "Download and install the announced updater package into the current directory (RunUpdate); exit 0 on success");

    CLI11_PARSE(app, argc, argv);

    try {
        korvo::CLibraryLoader loader(library);
        if (*check) {
            bool needed = loader.CheckForUpdate();
            std::fflush(stdout);
            return needed ? 0 : 1;
        }
        if (*selfUpdate) {
            bool done = loader.RunUpdate();
            std::fflush(stdout);
            return done ? 0 : 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvo: %s\n", e.what());
        return 2;
    }
    return 2;
}
