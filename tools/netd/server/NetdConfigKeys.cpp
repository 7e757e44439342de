#include "server/NetdConfigKeys.h"

#include <fstream>
#include <optional>
#include <vector>

#include "config/SettingNameSuggestion.h"
#include "core/CRuntimeError.h"
#include "server/NetdConfigValues.h"
#include "server/RoleAddress.h"

namespace netd {

namespace {

// The form of a value, each read by the function its readers use.
enum class EValue {
    eText,           // any text (names, passwords, lists the roles parse)
    eNumber,         // ParseConfigU32
    eLenientNumber,  // ParseLenientConfigU32 (root values, App.<id>, package versions)
    ePort,           // ParseConfigU32, at most 65535 (a namespace's Port)
    eLenientPort,    // ParseLenientConfigU32, at most 65535 (the root ports, CNetdContext::GetPort)
    eAddress,        // a.b.c.d (Host.<name>)
    eAddressPort,    // a.b.c.d[:port] (the servers' ListenAddress, AnnouncedAddress)
};

// What follows the prefix of a namespace kind.
enum class EId {
    eNone,           // the namespace is exactly the prefix
    eNumber,         // ParseConfigU32 (NumberedNamespaces)
    eLenientNumber,  // ParseLenientConfigU32 (App.<id>, read by the config role)
    eName,           // any non-empty text (Host.<name>)
};

struct CKey {
    std::string name;
    EValue eValue;
};

struct CNamespaceKind {
    std::string prefix;  // "" the root
    std::string shown;   // as messages show the kind: "ContentServer.<id>"
    EId eId;
    std::vector<CKey> keys;
    bool bAnyName = false;  // every name is known (package names)
    EValue eAnyValue = EValue::eText;
};

// Every key read: the root by main.cpp (serve's caps), RoleAddress.cpp
// (<server>Port, ListenAddress, AnnouncedAddress), the roles and their
// health checks; App.<id> by the config role; the servers' namespaces by
// their roles and RoleAddress.cpp; Host.<name> by RolePlacement.cpp;
// CustomPackageVersions and the root KorvoAPIUpdater by the config role.
std::vector<CNamespaceKind> MakeKinds() {
    CNamespaceKind root{"", "the root", EId::eNone, {}};
    for (const char* pszServer :
         {"DirectoryServer", "ConfigServer", "ContentServerDirectory", "PublicContentServer", "ContentServer"}) {
        const std::string server = pszServer;
        root.keys.push_back({server + "Port", EValue::eLenientPort});
        root.keys.push_back({server + "ListenAddress", EValue::eAddressPort});
        root.keys.push_back({server + "AnnouncedAddress", EValue::eAddressPort});
    }
    for (const char* pszName : {"CellId", "ContentServerCompressionLevel", "RequestDeadlineMs", "IdleTimeoutMs",
                                "MaxConnections", "MaxConnectionsPerAddress", "DrainTimeoutMs",
                                "HealthCheckIntervalMs", "HealthCheckTimeoutMs", "HealthCheckFailures",
                                "ContentServerRotation", "KorvoAPIUpdater"})
        root.keys.push_back({pszName, EValue::eLenientNumber});
    // IP[:PORT] or "none" (main.cpp checks the form).
    root.keys.push_back({"MetricsAddress", EValue::eText});

    const std::vector<CKey> serverKeys = {{"Port", EValue::ePort},
                                          {"CellId", EValue::eNumber},
                                          {"Fault", EValue::eText},
                                          {"ListenAddress", EValue::eAddressPort},
                                          {"AnnouncedAddress", EValue::eAddressPort}};
    CNamespaceKind publicServer{"PublicContentServer.", "PublicContentServer.<id>", EId::eNumber, serverKeys};
    publicServer.keys.push_back({"AcceptDelayMs", EValue::eNumber});

    CNamespaceKind packages{"CustomPackageVersions", "CustomPackageVersions", EId::eNone, {}};
    packages.bAnyName = true;
    packages.eAnyValue = EValue::eLenientNumber;

    return {root,
            {"App.",
             "App.<id>",
             EId::eLenientNumber,
             {{"Name", EValue::eText},
              {"InstallDirName", EValue::eText},
              {"CurrentVersion", EValue::eLenientNumber},
              {"BetaVersion", EValue::eLenientNumber},
              {"BetaPassword", EValue::eText},
              {"DepotEncryptionKey", EValue::eText},
              {"PublicKey", EValue::eText},
              {"Depots", EValue::eText}}},
            {"ContentServer.", "ContentServer.<id>", EId::eNumber, serverKeys},
            publicServer,
            {"Host.",
             "Host.<name>",
             EId::eName,
             {{"Roles", EValue::eText}, {"ListenAddress", EValue::eAddress}, {"AnnouncedAddress", EValue::eAddress}}},
            packages};
}

const std::vector<CNamespaceKind>& Kinds() {
    static const std::vector<CNamespaceKind> s_Kinds = MakeKinds();
    return s_Kinds;
}

// The kind of a namespace, or null.
const CNamespaceKind* KindOf(const std::string& space) {
    for (const CNamespaceKind& kind : Kinds()) {
        if (kind.eId == EId::eNone ? space == kind.prefix : space.rfind(kind.prefix, 0) == 0 && !kind.prefix.empty())
            return &kind;
    }
    return nullptr;
}

// Why the value does not do for the setting, or nullopt.
std::optional<std::string> ValueFault(EValue eValue, const std::string& setting, const std::string& value) {
    switch (eValue) {
    case EValue::eText: return std::nullopt;
    case EValue::eNumber:
        if (ReadConfigU32(value)) return std::nullopt;
        return NotANumberText(setting, value);
    case EValue::eLenientNumber:
        if (ReadLenientConfigU32(value)) return std::nullopt;
        return NotANumberText(setting, value);
    case EValue::ePort:
    case EValue::eLenientPort: {
        std::optional<uint32_t> number = eValue == EValue::ePort ? ReadConfigU32(value) : ReadLenientConfigU32(value);
        if (!number) return NotANumberText(setting, value);
        if (*number > 0xFFFF) return NotAPortText(setting, value);
        return std::nullopt;
    }
    case EValue::eAddress:
    case EValue::eAddressPort: {
        const bool bPortAllowed = eValue == EValue::eAddressPort;
        if (ReadConfigAddress(value, bPortAllowed)) return std::nullopt;
        return NotAnAddressText(setting, value, bPortAllowed);
    }
    }
    return std::nullopt;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string UnknownNamespaceText(const std::string& space) {
    // A slip in the kind's part: "Hots.front" for "Host.front".
    const size_t dot = space.find('.');
    const std::string head = space.substr(0, dot);
    const std::string rest = dot == std::string::npos ? "" : space.substr(dot);
    std::vector<std::string> heads, shown;
    for (const CNamespaceKind& kind : Kinds()) {
        if (kind.prefix.empty()) continue;
        shown.push_back(kind.shown);
        // Only a kind the rest fits: an id after the dot, or nothing.
        if ((kind.eId == EId::eNone) == rest.empty())
            heads.push_back(kind.eId == EId::eNone ? kind.prefix : kind.prefix.substr(0, kind.prefix.size() - 1));
    }
    const std::string near = common::NearestSettingName(head, heads);
    if (!near.empty()) return "unknown namespace " + space + " (did you mean " + near + rest + "?)";
    return "unknown namespace " + space + " (known: " + Joined(shown) + ")";
}

std::string UnknownKeyText(const CNamespaceKind& kind, const std::string& space, const std::string& name) {
    std::vector<std::string> names;
    for (const CKey& key : kind.keys) names.push_back(key.name);
    const std::string near = common::NearestSettingName(name, names);
    std::string text = "unknown key " + name + (space.empty() ? "" : " in " + space);
    if (!near.empty()) return text + " (did you mean " + near + "?)";
    // The root has too many keys to list; the README's table has them.
    return space.empty() ? text : text + " (known: " + Joined(names) + ")";
}

struct CFault {
    uint32_t uLine;
    std::string text;
};

// The faults of one namespace.
void CheckNamespace(const common::CHierarchicalNamedArgs& config, const std::string& space, const common::CNamedArgs& args,
                    std::vector<CFault>& faults) {
    auto lineOf = [&](const std::string& storedName) { return config.LineOf(space, storedName); };
    // A namespace may span lines: its own faults are reported at its first.
    uint32_t uFirstLine = 0;
    for (const auto& entry : args.Entries()) {
        const uint32_t uLine = lineOf(entry.first);
        if (uFirstLine == 0 || uLine < uFirstLine) uFirstLine = uLine;
    }

    const CNamespaceKind* pKind = KindOf(space);
    if (pKind == nullptr) {
        faults.push_back({uFirstLine, UnknownNamespaceText(space)});
        return;
    }
    const std::string id = space.substr(pKind->prefix.size());
    std::optional<std::string> idFault;
    if (pKind->eId == EId::eNumber && !ReadConfigU32(id)) idFault = NotANumberText(space, id);
    if (pKind->eId == EId::eLenientNumber && !ReadLenientConfigU32(id)) idFault = NotANumberText(space, id);
    if (pKind->eId == EId::eName && id.empty()) idFault = UnknownNamespaceText(space);
    if (idFault) {
        faults.push_back({uFirstLine, *idFault});
        return;
    }

    for (const auto& [storedName, value] : args.Entries()) {
        const std::string name = !storedName.empty() && storedName[0] == '!' ? storedName.substr(1) : storedName;
        std::optional<EValue> eValue;
        if (pKind->bAnyName) eValue = pKind->eAnyValue;
        for (const CKey& key : pKind->keys)
            if (key.name == name) eValue = key.eValue;
        if (!eValue) {
            faults.push_back({lineOf(storedName), UnknownKeyText(*pKind, space, name)});
            continue;
        }
        if (value.empty()) continue;  // read as absent
        const std::string setting = space.empty() ? name : space + " " + name;
        if (std::optional<std::string> fault = ValueFault(*eValue, setting, value))
            faults.push_back({lineOf(storedName), *fault});
    }
}

}  // namespace

void CheckNetdConfig(const common::CHierarchicalNamedArgs& config, const std::string& path) {
    std::vector<CFault> faults;
    for (const auto& [space, args] : config.Spaces()) CheckNamespace(config, space, args, faults);
    if (faults.empty()) return;
    const CFault* pFirst = &faults.front();
    for (const CFault& fault : faults)
        if (fault.uLine < pFirst->uLine) pFirst = &fault;
    throw common::CRuntimeError(path + " line " + std::to_string(pFirst->uLine) + ": " + pFirst->text);
}

common::CHierarchicalNamedArgs LoadNetdConfigText(const std::string& text, const std::string& path) {
    common::CHierarchicalNamedArgs config;
    config.LoadText(text, path);
    CheckNetdConfig(config, path);
    return config;
}

common::CHierarchicalNamedArgs LoadNetdConfigFile(const std::string& rootDirectory) {
    const std::string path = rootDirectory + "/" + cszNetdConfigFile;
    std::ifstream in(path);
    if (!in) throw common::CRuntimeError("Cannot read " + path + " (is " + rootDirectory + " a network root?)");
    common::CHierarchicalNamedArgs config;
    config.LoadStream(in, path);
    CheckNetdConfig(config, path);
    return config;
}

}  // namespace netd
