#include "Commands.h"

#include <vector>

namespace korvo {

namespace {
struct CEntry {
    std::string group;
    CommandSetup setup;
};
std::vector<CEntry>& Entries() {
    static std::vector<CEntry> s_Entries;
    return s_Entries;
}
}  // namespace

CCommandRegistrar::CCommandRegistrar(const char* group, CommandSetup setup) {
    Entries().push_back({group, std::move(setup)});
}

void SetupCommands(const std::string& group, CLI::App& app, int& exitCode) {
    for (auto& entry : Entries())
        if (entry.group == group) entry.setup(app, exitCode);
}

}  // namespace korvo
