// The applications a network root's netd.cfg describes, read as the config
// server announces them in the content description record: one per App.<id>
// namespace, with the same defaults (Name "App<id>", InstallDirName the
// name, CurrentVersion 0, no beta when BetaVersion is missing or empty,
// Depots the application itself) and the same number forms
// (ParseLenientConfigU32). korvo-netd app list shows them, and the depot
// commands take the current and beta version of a depot from here.
//
// Throws common::CRuntimeError (from the number readers, "netd.cfg:
// App.7.CurrentVersion is not an unsigned number: x") and the configuration
// reader's exceptions for a text that does not load. A value object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netd {

struct TDepotMount {
    uint32_t uDepotId = 0;
    std::string mount;  // folder below the install directory; empty: the install directory
};

struct TNetdApplication {
    uint32_t uId = 0;
    std::string name;
    std::string installDir;
    std::vector<TDepotMount> depots;
    uint32_t uCurrentVersion = 0;           // 0: nothing announced
    std::optional<uint32_t> betaVersion;    // none when BetaVersion is missing or empty
};

class CNetdApplications {
public:
    // configText: the whole netd.cfg.
    explicit CNetdApplications(const std::string& configText);

    // Ascending by id.
    const std::vector<TNetdApplication>& All() const noexcept { return m_Applications; }
    // nullptr when netd.cfg has no App.<id>.
    const TNetdApplication* Find(uint32_t uId) const noexcept;

private:
    std::vector<TNetdApplication> m_Applications;
};

}  // namespace netd
