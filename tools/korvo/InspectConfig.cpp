// korvo inspect config [FILE]: shows which configuration the library would
// read and every key in it, namespace by namespace.
#include <cstdio>
#include <memory>
#include <string>

#include "Commands.h"
#include "config/CMainConfigDatabase.h"

namespace {

// With a FILE argument, only that file is read; without one, the main database's own file search
// decides which file is shown.
int Run(const std::string& file) {
    std::shared_ptr<common::CConfigDatabase> pDatabase;
    if (!file.empty()) {
        pDatabase = std::make_shared<common::CConfigDatabase>(file, true);
        std::printf("file: %s\n", korvo::Printable(file).c_str());
    } else {
        auto pMain = common::GetMainConfigDatabase();
        // An empty file name from the main database means no file was found and the built-in
        // default applies.
        if (pMain->GetFileName().empty()) std::printf("file: (built-in default)\n");
        else std::printf("file: %s\n", korvo::Printable(pMain->GetFileName()).c_str());
        pDatabase = pMain;
    }
    // The snapshot is printed one namespace at a time; each line shows the namespace, or "(root)"
    // for the empty one, then name=value. All three parts are escaped.
    common::CHierarchicalNamedArgs tree = pDatabase->Snapshot();
    for (const auto& [nameSpace, args] : tree.Spaces())
        for (const auto& [name, value] : args.Entries())
            std::printf("%s %s=%s\n", nameSpace.empty() ? "(root)" : korvo::Printable(nameSpace).c_str(),
                        korvo::Printable(name).c_str(), korvo::Printable(value).c_str());
    return 0;
}

korvo::CCommandRegistrar s_InspectConfig("inspect", [](CLI::App& inspect, int& exitCode) {
    auto* command = inspect.add_subcommand(
        "config",
        "Show the configuration file the library reads (Korvo.cfg next to the program, in the current directory, "
        "or named by $KORVO_CLIENT_CONFIG_FILE; else the built-in default) and every key with its namespace");
    // FILE is optional; an empty string selects the main database.
    auto file = std::make_shared<std::string>();
    command->add_option("FILE", *file, "Read this file instead of searching");
    command->callback([&exitCode, file] { exitCode = Run(*file); });
});

}  // namespace
