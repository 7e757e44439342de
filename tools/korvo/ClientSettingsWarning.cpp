/*
 * Reads a configuration file on its own, apart from the main database, and prints one warning line
 * for each key the library does not know. A file that cannot be read produces no output from here.
 */
#include "ClientSettingsWarning.h"

#include <cstdio>
#include <exception>

#include "Commands.h"
#include "config/CConfigDatabase.h"
#include "config/ClientSettingNames.h"

namespace korvo {

void WarnAboutUnknownSettings(const std::string& file) {
    if (file.empty()) return;
    common::CHierarchicalNamedArgs config;
    // A file that fails to parse is left for the library to report when it loads; no warning is
    // printed for it.
    try {
        config = common::CConfigDatabase(file, true).Snapshot();
    } catch (const std::exception&) {
        return;
    }
    for (const common::CUnknownSetting& setting : common::FindUnknownClientSettings(config)) {
        // A key in the root namespace has an empty nameSpace and is shown without a dot.
        const std::string name = setting.nameSpace.empty() ? setting.name : setting.nameSpace + "." + setting.name;
        std::string text = file + " line " + std::to_string(setting.uLine) + ": unknown key " + name;
        if (!setting.suggestion.empty()) text += " (did you mean " + setting.suggestion + "?)";
        // The text holds the file name and key names from the file, so it is escaped before it
        // reaches the terminal.
        std::fprintf(stderr, "korvo: warning: %s\n", Printable(text).c_str());
    }
    std::fflush(stderr);
}

}  // namespace korvo
