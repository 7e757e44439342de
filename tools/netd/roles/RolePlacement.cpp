/*
 * Decides, for each made role, whether this process serves it and which endpoints it listens on
 * and announces. Hosts come from the netd.cfg namespaces beginning "Host."; CPlacer gives each
 * listening, described role at most one host, takes the served set from --host, else --roles, else
 * all, and resolves addresses with the role's own settings first and the host's as fallback. It
 * then rejects two servers of one machine on one port. Errors throw a message that points at the
 * netd.cfg line of the first relevant setting that is set.
 */
#include "roles/RolePlacement.h"

#include <map>
#include <set>

#include "core/CRuntimeError.h"
#include "roles/RoleFactories.h"
#include "server/NetdConfigValues.h"

namespace netd {
namespace {

constexpr const char* cszHostPrefix = "Host.";

// One "Host.<name>" namespace; both IPs stay cu32NoIPAddr when unset, which Resolve reads as "no
// host default".
struct CHost {
    std::string name;
    std::string rolesSetting;  // "Host.<name> Roles"
    std::vector<std::string> roles;
    uint32_t u32ListenIP = common::cu32NoIPAddr;
    uint32_t u32AnnouncedIP = common::cu32NoIPAddr;
};

// Drops empty pieces and does not trim: "a,,b" gives {"a","b"}, "" gives none, and "a, b" with ","
// gives "a" and " b".
std::vector<std::string> SplitList(const std::string& text, const std::string& separator = ",") {
    std::vector<std::string> names;
    size_t start = 0;
    // The <= lets a final piece after the last separator be taken; for "a," start becomes 2, finds
    // nothing, and ends at 3.
    while (start <= text.size()) {
        size_t comma = text.find(separator, start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) names.push_back(text.substr(start, comma - start));
        start = comma + separator.size();
    }
    return names;
}

// "<root>/netd.cfg line <n>: text", the line of the first of the settings
// (each "Name" of the root or "Namespace Name", as messages name them) that
// netd.cfg sets; "<root>/netd.cfg: text" when it sets none of them.
[[noreturn]] void Fail(const CNetdContext& context, const std::vector<std::string>& settings, const std::string& text) {
    for (const std::string& setting : settings) {
        // A setting "Host.lab Roles" splits at its last space into namespace "Host.lab" and name
        // "Roles"; "CellId" has no space and is a root value.
        const size_t uSpace = setting.rfind(' ');
        const std::string nameSpace = uSpace == std::string::npos ? "" : setting.substr(0, uSpace);
        const std::string name = uSpace == std::string::npos ? setting : setting.substr(uSpace + 1);
        // LineOf is nonzero only for a setting netd.cfg actually sets, so the first such setting
        // gives the line.
        if (context.Config().LineOf(nameSpace, name) != 0)
            throw common::CRuntimeError(context.Where(nameSpace, name) + ": " + text);
    }
    // Reached when no setting is set, or with an empty list.
    throw common::CRuntimeError(context.RootPath(cszNetdConfigFile) + ": " + text);
}

// The settings of a "A, B" list of them.
std::vector<std::string> Settings(const std::string& list) { return SplitList(list, ", "); }


// Host names key the map, so later loops visit hosts in name order.
std::map<std::string, CHost> ReadHosts(const CNetdContext& context) {
    std::map<std::string, CHost> hosts;
    for (const auto& [space, args] : context.Config().Spaces()) {
        if (space.rfind(cszHostPrefix, 0) != 0) continue;
        CHost host;
        // "Host.lab" gives the name "lab".
        host.name = space.substr(std::string(cszHostPrefix).size());
        host.rolesSetting = space + " Roles";
        host.roles = SplitList(NamespaceValue(args, "Roles"));
        // Fail throws, so a host without roles is never kept.
        if (host.roles.empty()) Fail(context, {host.rolesSetting}, host.rolesSetting + " names no role");
        const std::string listen = NamespaceValue(args, "ListenAddress");
        const std::string announced = NamespaceValue(args, "AnnouncedAddress");
        // Only the IP part of a host address is kept; ports come from each role's own address.
        if (!listen.empty()) host.u32ListenIP = ParseConfigAddress(space + " ListenAddress", listen, false).m_u32IPAddr;
        if (!announced.empty())
            host.u32AnnouncedIP = ParseConfigAddress(space + " AnnouncedAddress", announced, false).m_u32IPAddr;
        hosts[host.name] = std::move(host);
    }
    return hosts;
}

// Holds a reference to the made roles, which must outlive it. Place runs AssignHosts first because
// Served, Resolve and CheckPorts all read m_Owner.
class CPlacer {
public:
    CPlacer(const CNetdContext& context, const std::vector<CMadeRole>& made) : m_Context(context), m_Made(made) {
        // Known names are the group names plus each listening, described role's own name, e.g.
        // "cs" and "cs-2"; IsKnown keeps a role named like its group from being listed twice.
        for (const CRoleFactory& factory : RoleFactoriesInStartOrder()) m_KnownNames.push_back(factory.pszGroup);
        for (const CMadeRole& role : m_Made)
            if (role.pRole->Listens() && role.pRole->Described() && !IsKnown(role.pRole->Name()))
                m_KnownNames.push_back(role.pRole->Name());
        m_Hosts = ReadHosts(context);
    }

    // Roles that do not listen are always served here. A listening role that is not described
    // follows its group: it is served only if some served role has its group, else left out.
    // Described roles are placed even when not served here, so their announced endpoints are still
    // resolved.
    std::vector<CPlacedRole> Place(const CRoleSelection& selection) {
        AssignHosts();
        std::set<const IRole*> served = Served(selection);
        std::set<std::string> servedGroups;
        for (const CMadeRole& role : m_Made)
            if (served.count(role.pRole)) servedGroups.insert(role.group);

        std::vector<CPlacedRole> placed;
        for (const CMadeRole& role : m_Made) {
            IRole& r = *role.pRole;
            CPlacedRole p;
            p.pRole = &r;
            if (!r.Listens()) {
                p.bServedHere = true;
                placed.push_back(p);
                continue;
            }
            if (!r.Described()) {
                // Such a role is left out of the result entirely, not just marked as served
                // elsewhere.
                if (!servedGroups.count(role.group)) continue;
                p.bServedHere = true;
            } else {
                p.bServedHere = served.count(&r) != 0;
            }
            Resolve(r, p);
            placed.push_back(p);
        }
        CheckPorts(placed);
        return placed;
    }

private:
    // A name selects a role by its group or by its own name.
    bool Matches(const std::string& name, const CMadeRole& role) const {
        return name == role.group || name == role.pRole->Name();
    }
    bool IsKnown(const std::string& name) const {
        for (const std::string& known : m_KnownNames)
            if (known == name) return true;
        return false;
    }
    std::string KnownList() const {
        std::string list;
        for (const std::string& known : m_KnownNames) list += (list.empty() ? "" : ", ") + known;
        return list;
    }
    // Only listening, described roles are owned by hosts or picked by --roles.
    bool Described(const CMadeRole& role) const { return role.pRole->Listens() && role.pRole->Described(); }

    // Each name in a host's Roles must be known. A role picked by two hosts fails, but one host
    // naming it twice ("cs, cs-2") does not, since the owner is the same host.
    void AssignHosts() {
        for (const auto& [name, host] : m_Hosts)
            for (const std::string& roleName : host.roles) {
                if (!IsKnown(roleName)) Fail(m_Context, {host.rolesSetting}, host.rolesSetting + ": unknown role " + roleName + " (known: " + KnownList() + ")");
                for (const CMadeRole& role : m_Made) {
                    if (!Described(role) || !Matches(roleName, role)) continue;
                    // &host points into m_Hosts, which is not changed afterwards, so the pointer
                    // stays valid.
                    auto [it, bNew] = m_Owner.emplace(role.pRole, &host);
                    if (!bNew && it->second != &host)
                        Fail(m_Context, {host.rolesSetting},
                             role.pRole->Name() + " is in both " + it->second->rolesSetting + " and " + host.rolesSetting);
                }
            }
        // Without hosts, no role needs an owner.
        if (m_Hosts.empty()) return;
        // Once any host exists, every described role must belong to one.
        for (const CMadeRole& role : m_Made)
            if (Described(role) && !m_Owner.count(role.pRole))
                Fail(m_Context, {}, role.pRole->Name() + " is in no Host.<name> Roles (each server of the network runs on one host)");
    }

    // --host takes precedence over --roles; with neither, every described role is served.
    std::set<const IRole*> Served(const CRoleSelection& selection) const {
        std::set<const IRole*> served;
        if (!selection.host.empty()) {
            auto it = m_Hosts.find(selection.host);
            // The message lists the hosts netd.cfg has, or "none".
            if (it == m_Hosts.end()) {
                std::string names;
                for (const auto& [name, host] : m_Hosts) names += (names.empty() ? "" : ", ") + name;
                throw common::CRuntimeError("--host " + selection.host + ": " + cszNetdConfigFile + " has no " +
                                            cszHostPrefix + selection.host + " namespace (hosts: " +
                                            (names.empty() ? "none" : names) + ")");
            }
            // Serves exactly the roles AssignHosts gave to that host.
            for (const auto& [pRole, pHost] : m_Owner)
                if (pHost == &it->second) served.insert(pRole);
            return served;
        }
        if (!selection.roles.empty()) {
            const std::vector<std::string> names = SplitList(selection.roles);
            for (const std::string& name : names) {
                if (!IsKnown(name))
                    throw common::CRuntimeError("--roles: unknown role " + name + " (known: " + KnownList() + ")");
                for (const CMadeRole& role : m_Made)
                    if (Described(role) && Matches(name, role)) served.insert(role.pRole);
            }
            return served;
        }
        for (const CMadeRole& role : m_Made)
            if (Described(role)) served.insert(role.pRole);
        return served;
    }

    // The listening and announced endpoints of a listening role.
    void Resolve(const IRole& role, CPlacedRole& p) const {
        // The listen IP is the role's own setting, else its host's ListenAddress, else the role's
        // default address.
        const CRoleAddress a = role.Address();
        auto owner = m_Owner.find(&role);
        const CHost* pHost = owner == m_Owner.end() ? nullptr : owner->second;
        std::string listenSetting = "the default 127.0.0.1";
        uint32_t u32ListenIP = a.u32ListenIP;
        if (a.bListenIPGiven)
            listenSetting = a.listenSetting;
        else if (pHost && pHost->u32ListenIP != common::cu32NoIPAddr) {
            u32ListenIP = pHost->u32ListenIP;
            listenSetting = "Host." + pHost->name + " ListenAddress";
        }
        p.listen = common::CIPAddrPort(u32ListenIP, a.u16ListenPort);
        // When one setting gives both address and port it is named once; otherwise the two are
        // joined with ", ", which CheckPorts splits again.
        p.listenSettings = listenSetting == a.portSetting ? listenSetting : listenSetting + ", " + a.portSetting;

        // The announced IP is the role's own, else its host's, else the listen IP.
        uint32_t u32AnnouncedIP = a.u32AnnouncedIP;
        if (u32AnnouncedIP == common::cu32NoIPAddr && pHost) u32AnnouncedIP = pHost->u32AnnouncedIP;
        if (u32AnnouncedIP == common::cu32NoIPAddr) u32AnnouncedIP = u32ListenIP;
        // An any-address listener with nothing else to announce cannot be reached by that address,
        // so the missing setting is named.
        if (u32AnnouncedIP == common::cu32AnyIPAddr)
            Fail(m_Context, {listenSetting}, role.Name() + " listens on 0.0.0.0 (" + listenSetting + ") and has no address to announce: set " +
                 a.announcedSetting + (pHost ? " or Host." + pHost->name + " AnnouncedAddress" : std::string()));
        // The announced port falls back to the listen port.
        const uint16_t u16AnnouncedPort = a.u16AnnouncedPort != 0 ? a.u16AnnouncedPort : a.u16ListenPort;
        // Port 0 is chosen only when the serving process starts, so a role served elsewhere needs
        // a fixed port; e.g. cs-2 on host B with Port=0, run with --host A, fails here.
        if (u16AnnouncedPort == 0 && !p.bServedHere)
            Fail(m_Context, {a.portSetting},
                 role.Name() + " runs in another process and its port is chosen at start (" + a.portSetting +
                 " is 0): give it a port, or " + a.announcedSetting + " with one");
        p.announced = common::CIPAddrPort(u32AnnouncedIP, u16AnnouncedPort);
    }

    // Two servers of one machine may not listen on one port of overlapping
    // addresses. Without hosts only this process's servers are known to
    // share a machine.
    void CheckPorts(const std::vector<CPlacedRole>& placed) const {
        // The machine is the owning host's name, or "" for this process's own unowned servers;
        // unowned roles served elsewhere are skipped.
        struct CUse {
            std::string machine;
            const CPlacedRole* p;
        };
        std::vector<CUse> uses;
        for (const CPlacedRole& p : placed) {
            // Port 0 is skipped: the system picks a free port for each.
            if (!p.pRole->Listens() || p.listen.m_u16Port == 0) continue;
            auto owner = m_Owner.find(p.pRole);
            if (owner != m_Owner.end())
                uses.push_back({owner->second->name, &p});
            else if (p.bServedHere)
                uses.push_back({"", &p});
        }
        // Each pair is checked once, j before i.
        for (size_t i = 0; i < uses.size(); ++i)
            for (size_t j = 0; j < i; ++j) {
                const common::CIPAddrPort& a = uses[i].p->listen;
                const common::CIPAddrPort& b = uses[j].p->listen;
                if (uses[i].machine != uses[j].machine || a.m_u16Port != b.m_u16Port) continue;
                if (a.m_u32IPAddr != b.m_u32IPAddr && a.m_u32IPAddr != common::cu32AnyIPAddr &&
                    b.m_u32IPAddr != common::cu32AnyIPAddr)
                    continue;
                // The joined listen settings are split back so Fail can point at the first one
                // netd.cfg sets.
                std::vector<std::string> settings = Settings(uses[i].p->listenSettings);
                for (const std::string& setting : Settings(uses[j].p->listenSettings)) settings.push_back(setting);
                Fail(m_Context, settings,
                     uses[j].p->pRole->Name() + " (" + uses[j].p->listenSettings + ") and " +
                     uses[i].p->pRole->Name() + " (" + uses[i].p->listenSettings + ") both listen on " + DottedText(b) +
                     (a != b ? " and " + DottedText(a) : std::string()) +
                     (uses[i].machine.empty() ? std::string() : " of host " + uses[i].machine));
            }
    }

    const CNetdContext& m_Context;
    const std::vector<CMadeRole>& m_Made;
    std::vector<std::string> m_KnownNames;
    std::map<std::string, CHost> m_Hosts;
    // Role to owning host, with pointers into m_Hosts; filled by AssignHosts.
    std::map<const IRole*, const CHost*> m_Owner;
};

}  // namespace

// A fresh CPlacer per call, so no state is kept between placements.
std::vector<CPlacedRole> PlaceRoles(const CNetdContext& context, const std::vector<CMadeRole>& made,
                                    const CRoleSelection& selection) {
    return CPlacer(context, made).Place(selection);
}

}  // namespace netd
