// korvo-netd: a Korvo content network served from a network root directory,
// on 127.0.0.1 unless netd.cfg says otherwise, by one process or by several
// (serve --roles, --host).
//
//   korvo-netd keygen ROOT   creates the root and instance key pairs (and a
//                            starter netd.cfg when there is none)
//   korvo-netd serve ROOT    serves every role (or those of --roles, --host)
//                            until stopped
//   korvo-netd pkg ...       builds, signs and publishes package archives
//   korvo-netd app create    describes an application and makes its depots' keys
//   korvo-netd depot publish stores a directory tree as a new depot version
#include <CLI/CLI.hpp>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "core/CRuntimeError.h"
#include "core/HexText.h"
#include "discovery/ConfigServerCommands.h"
#include "platform/ControlRequests.h"
#include "platform/FileSystem.h"
#include "platform/TemporaryNames.h"
#include "platform/SocketStartup.h"
#include "publish/AppCommands.h"
#include "publish/CContentStorage.h"
#include "publish/PkgCommands.h"
#include "publish/RootKeyFiles.h"
#include "publish/RsaKeys.h"
#include "roles/CServerHealth.h"
#include "roles/RoleFactories.h"
#include "roles/RolePlacement.h"
#include "server/CNetdContext.h"
#include "server/CNetdMetrics.h"
#include "server/MetricsRole.h"
#include "server/RoleAddress.h"
#include "server/CNetdServer.h"
#include "server/FaultTable.h"
#include "server/NetdConfigKeys.h"
#include "server/NetdConfigValues.h"
#include "server/WholeFiles.h"
#include "StatusCommand.h"

namespace {

constexpr unsigned cuKeyBits = 2048;

// The metrics role at MetricsAddress (IP[:PORT], default 127.0.0.1 and a
// free port), or none for "none".
std::unique_ptr<netd::IRole> MakeMetricsRole(const netd::CNetdContext& context, const netd::CNetdMetrics& metrics) {
    const std::string text = context.GetString("MetricsAddress", "127.0.0.1");
    if (text == "none") return nullptr;
    const common::CIPAddrPort address = netd::ParseConfigAddress("MetricsAddress", text, true);
    netd::CRoleAddress where;
    where.u32ListenIP = address.m_u32IPAddr;
    where.u16ListenPort = address.m_u16Port;
    where.bListenIPGiven = true;
    where.listenSetting = "MetricsAddress";
    return netd::MakeMetricsRole(metrics, where);
}

common::CIPAddrPort ListenEndpoint(const netd::CRoleAddress& address) {
    return common::CIPAddrPort(address.u32ListenIP, address.u16ListenPort);
}

// korvo_netd_depot_versions{depot} and
// korvo_netd_depot_last_publish_timestamp_seconds{depot}: the versions
// stored in ROOT/depots and when the newest of them was stored.
void AppendDepotMetrics(const std::string& root, std::string& text) {
    namespace fs = std::filesystem;
    const netd::CContentStorage storage(root);
    std::error_code error;
    std::map<unsigned long, std::pair<size_t, double>> depots;
    for (const fs::directory_entry& depot : fs::directory_iterator(root + "/depots", error)) {
        const std::string name = depot.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
        const uint32_t uDepotId = static_cast<uint32_t>(std::stoul(name));
        const std::vector<uint32_t> versions = storage.StoredVersions(uDepotId);
        std::pair<size_t, double>& entry = depots[uDepotId];
        entry.first = versions.size();
        if (versions.empty()) continue;
        std::error_code inner;
        const auto written = fs::last_write_time(storage.ManifestPath(uDepotId, versions.back()), inner);
        if (!inner)
            entry.second = std::chrono::duration<double>(std::chrono::file_clock::to_sys(written).time_since_epoch()).count();
    }
    if (depots.empty()) return;
    text += "# HELP korvo_netd_depot_versions Depot versions stored in the network root.\n"
            "# TYPE korvo_netd_depot_versions gauge\n";
    for (const auto& [id, entry] : depots)
        text += "korvo_netd_depot_versions{depot=\"" + std::to_string(id) + "\"} " + std::to_string(entry.first) + "\n";
    text += "# HELP korvo_netd_depot_last_publish_timestamp_seconds When the newest stored version of a depot was "
            "published, in seconds since 1970 (0: none).\n"
            "# TYPE korvo_netd_depot_last_publish_timestamp_seconds gauge\n";
    for (const auto& [id, entry] : depots) {
        char value[64];
        std::snprintf(value, sizeof value, "%.3f", entry.second);
        text += "korvo_netd_depot_last_publish_timestamp_seconds{depot=\"" + std::to_string(id) + "\"} " + value + "\n";
    }
}

// Deletes the files when it goes (those that are empty names are skipped).
class CRemoveAtExit {
public:
    explicit CRemoveAtExit(std::vector<std::string> paths) : m_Paths(std::move(paths)) {}
    ~CRemoveAtExit() {
        for (const std::string& path : m_Paths)
            if (!path.empty()) platform::DeleteFile(path);
    }
    CRemoveAtExit(const CRemoveAtExit&) = delete;
    CRemoveAtExit& operator=(const CRemoveAtExit&) = delete;

private:
    std::vector<std::string> m_Paths;
};

const char* const cszStarterConfig =
    "# korvo-netd network root. Same syntax as Korvo.cfg.\n"
    "# Ports: 0 picks free ones at start (see the ports file of the run directory).\n"
    "# Every server listens on 127.0.0.1 only, reachable from this machine alone.\n"
    "# To serve other machines, say so per server and give the address clients\n"
    "# are to use, e.g. DirectoryServerListenAddress=0.0.0.0 (every interface)\n"
    "# DirectoryServerAnnouncedAddress=192.0.2.10 (see the README's operator's guide).\n"
    "DirectoryServerPort=27030\n"
    "ConfigServerPort=27031\n"
    "CellId=1\n"
    "# Versions of custom packages announced in the client configuration record.\n"
    "# Version 0 is none: a client without the updater's package is up to date.\n"
    "# pkg publish sets the version it publishes, e.g. KorvoAPIUpdater=7.\n"
    "CustomPackageVersions KorvoAPIUpdater=0\n"
    "# Applications of the content description record: one namespace App.<id> each.\n"
    "# korvo-netd app create adds them, depot publish sets their versions, e.g.\n"
    "# App.200 Name=Demo InstallDirName=demo CurrentVersion=1 Depots=200\n";

int KeyGen(const std::string& root, bool bForce) {
    if (!platform::CreateDirectories(root + "/keys")) throw common::CRuntimeError("Cannot create " + root + "/keys");
    if (!bForce && platform::FileExists(root + "/" + netd::cszRootPrivateKeyFile))
        throw common::CRuntimeError("Keys already exist in " + root + " (use --force to replace them)");

    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey rootPrivate;
    rootPrivate.GenerateRandomWithKeySize(rng, cuKeyBits);
    CryptoPP::RSA::PrivateKey instancePrivate;
    instancePrivate.GenerateRandomWithKeySize(rng, cuKeyBits);
    CryptoPP::RSA::PublicKey rootPublic(rootPrivate);
    CryptoPP::RSA::PublicKey instancePublic(instancePrivate);

    // The config server hands out the instance key's DER bytes with this
    // signature; clients verify it with the root public key.
    std::string instanceDer = netd::DerOf(instancePublic);
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(rootPrivate);
    std::string signature;
    CryptoPP::StringSource(instanceDer, true, new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(signature)));

    netd::WritePrivateKeyFile(root + "/" + netd::cszRootPrivateKeyFile, netd::DerOf(rootPrivate));
    netd::WriteFileAtomically(root + "/" + netd::cszRootPublicKeyFile, netd::DerOf(rootPublic));
    netd::WritePrivateKeyFile(root + "/" + netd::cszInstancePrivateKeyFile, netd::DerOf(instancePrivate));
    netd::WriteFileAtomically(root + "/" + netd::cszInstancePublicKeyFile, instanceDer);
    netd::WriteFileAtomically(root + "/" + netd::cszInstancePublicKeySignatureFile, signature);
    if (!platform::FileExists(root + "/" + netd::cszNetdConfigFile))
        netd::WriteFileAtomically(root + "/" + netd::cszNetdConfigFile, cszStarterConfig);

    const std::string rootPublicDer = netd::DerOf(rootPublic);
    std::string hex =
        common::HexEncode(reinterpret_cast<const uint8_t*>(rootPublicDer.data()), rootPublicDer.size(), true);
    std::printf("Keys written to %s/keys\nRoot public key for the clients' Korvo.cfg:\n%s", root.c_str(),
                Varn::FormatRootPublicKeyConfig(hex).c_str());
    return 0;
}

// The key files serve hands out (the private keys stay with whoever
// publishes). Throws one line telling how to make them when one is missing.
void RequireServingKeys(const std::string& root) {
    for (const char* pszFile : {netd::cszRootPublicKeyFile, netd::cszInstancePublicKeyFile,
                                netd::cszInstancePublicKeySignatureFile})
        if (!platform::FileExists(root + "/" + pszFile))
            throw common::CRuntimeError("Network root " + root + " has no keys (" + root + "/" + pszFile +
                                        " is missing): run korvo-netd keygen " + root);
}

int Serve(const std::string& root, std::string runDirectory, const std::string& logPath, netd::ELogLevel eLogLevel,
          const std::string& pidFile,
          const std::vector<std::string>& faultList, const netd::CRoleSelection& selection, double exitAfterSeconds) {
    // Before any thread starts: stop and reload requests are then only taken
    // by the watcher below.
    platform::CControlRequests controlRequests;
    if (platform::SocketStartup() != 0) throw common::CRuntimeError("socket start-up failed", common::cStaticText);
    std::set<std::string> faults;
    for (const std::string& fault : faultList) {
        if (!netd::IsKnownFaultName(fault)) throw common::CRuntimeError("Unknown fault: " + fault);
        faults.insert(fault);
    }
    // Nothing is created for a root that is not there: a mistyped path must
    // not leave a ROOT/run behind. (The run directory comes before the log,
    // which may be kept in it.)
    if (!platform::IsDirectory(root))
        throw common::CRuntimeError("Network root " + root + " does not exist or is not a folder (korvo-netd keygen " +
                                    root + " makes one)");
    // Neither does a root without keys (clients could not verify the
    // network) or with a netd.cfg that does not check: the context below
    // reads it again once the log is open.
    RequireServingKeys(root);
    netd::LoadNetdConfigFile(root);
    if (runDirectory.empty()) runDirectory = root + "/run";
    if (!platform::CreateDirectories(runDirectory)) throw common::CRuntimeError("Cannot create " + runDirectory);

    netd::CRequestLog log(logPath);
    log.SetLevel(eLogLevel);
    netd::CNetdContext context(root, faults, log);
    netd::CNetdServerSettings settings;
    settings.uRequestDeadlineMs = context.GetUnsigned("RequestDeadlineMs", settings.uRequestDeadlineMs);
    settings.uIdleTimeoutMs = context.GetUnsigned("IdleTimeoutMs", settings.uIdleTimeoutMs);
    settings.uMaxConnections = context.GetUnsigned("MaxConnections", settings.uMaxConnections);
    settings.uMaxConnectionsPerAddress =
        context.GetUnsigned("MaxConnectionsPerAddress", settings.uMaxConnectionsPerAddress);
    const uint32_t uDrainMs = context.GetUnsigned("DrainTimeoutMs", 30000);
    // Declared before the server, which serves them until it is destroyed.
    netd::RoleList roles;
    std::vector<netd::CMadeRole> made;
    for (const netd::CRoleFactory& factory : netd::RoleFactoriesInStartOrder())
        for (std::unique_ptr<netd::IRole>& pRole : factory.make(context)) {
            made.push_back({factory.pszGroup, pRole.get()});
            roles.push_back(std::move(pRole));
        }
    const std::vector<netd::CPlacedRole> placed = netd::PlaceRoles(context, made, selection);
    // Stopped before the roles and the lists it reads go away.
    netd::CHealthChecker healthChecker(context.Shared<netd::CServerHealth>(),
                                       netd::CHealthSettings::FromConfig(context), log);
    netd::CNetdMetrics& metrics = context.Shared<netd::CNetdMetrics>();
    netd::CNetdServer server(log, settings, metrics);
    std::unique_ptr<netd::IRole> pMetricsRole = MakeMetricsRole(context, metrics);

    // Every address this process serves is taken before any listens or any
    // role is announced or started, so a bad address or a port in use stops
    // the start with nothing served, not a connection taken, and no ports
    // file or client Korvo.cfg written.
    std::map<const netd::IRole*, common::CIPAddrPort> bound;
    for (const netd::CPlacedRole& p : placed) {
        if (!p.bServedHere || !p.pRole->Listens()) continue;
        try {
            bound[p.pRole] = server.Listen(*p.pRole, p.listen);
        } catch (const std::exception& e) {
            throw common::CRuntimeError(p.pRole->Name() + " (" + p.listenSettings + "): " + e.what());
        }
    }
    common::CIPAddrPort metricsEndpoint;
    if (pMetricsRole) {
        try {
            metricsEndpoint = server.Listen(*pMetricsRole, ListenEndpoint(pMetricsRole->Address()));
        } catch (const std::exception& e) {
            throw common::CRuntimeError(std::string("metrics (MetricsAddress): ") + e.what());
        }
    }
    server.StartListening();
    std::ostringstream ports;
    for (const netd::CPlacedRole& p : placed) {
        netd::IRole& role = *p.pRole;
        if (!role.Listens()) {
            role.Started(common::CIPAddrPort());
            continue;
        }
        common::CIPAddrPort announced = p.announced;
        if (announced.m_u16Port == 0) announced.m_u16Port = bound.at(&role).m_u16Port;
        role.Announce(announced);
        if (!p.bServedHere) continue;
        const common::CIPAddrPort endpoint = bound.at(&role);
        role.Started(endpoint);
        ports << role.Name() << " " << endpoint.m_u16Port << "\n";
    }
    if (pMetricsRole) {
        ports << "metrics " << metricsEndpoint.m_u16Port << "\n";
        const netd::CServerHealth& health = context.Shared<netd::CServerHealth>();
        metrics.AddSource([&health](std::string& text) { health.AppendMetrics(text); });
        metrics.AddSource([&root](std::string& text) { AppendDepotMetrics(root, text); });
    }
    healthChecker.Start();
    // Written last: whoever waits for these files may connect at once. They
    // go again when the process ends (not when it is killed outright).
    const std::vector<std::string> runFiles = {runDirectory + "/Korvo.cfg", runDirectory + "/ports", pidFile};
    CRemoveAtExit removeRunFiles(runFiles);
    if (!pidFile.empty()) netd::WriteFileAtomically(pidFile, std::to_string(platform::CurrentProcessId()) + "\n");
    netd::WriteFileAtomically(runDirectory + "/Korvo.cfg", context.ClientConfigText());
    netd::WriteFileAtomically(runDirectory + "/ports", ports.str());
    log.Write("netd serving " + root + " (ports and client Korvo.cfg in " + runDirectory + ")");

    // SIGTERM, SIGINT: drain, then end with status 0 (a second one stops at
    // once). SIGHUP: read netd.cfg again now.
    std::atomic<bool> bServing{true};
    std::thread watcher([&] {
        bool bStopping = false;
        while (bServing.load()) {
            std::string name;
            switch (controlRequests.Wait(200, &name)) {
            case platform::EControlRequest::eNone: break;
            case platform::EControlRequest::eStop:
                if (bStopping) {
                    log.Write("netd stopping at once (" + name + " again)");
                    server.Stop();
                    break;
                }
                bStopping = true;
                log.Write("netd stopping (" + name + ")");
                server.Drain(uDrainMs);
                healthChecker.Stop();
                break;
            case platform::EControlRequest::eReload:
                log.Write("netd reload (" + name + "): " + std::string(netd::cszNetdConfigFile) +
                          " read again; roles, addresses and ports change at a restart");
                for (const netd::CPlacedRole& p : placed)
                    if (p.bServedHere) p.pRole->Reload();
                break;
            }
        }
    });
    server.Run(exitAfterSeconds);
    bServing.store(false);
    watcher.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"korvo-netd - a local Korvo content network on 127.0.0.1, served from a network root directory"};
    app.require_subcommand(1);

    std::string root;
    bool bForce = false;
    auto* keygen = app.add_subcommand("keygen", "Create the root and instance RSA key pairs in ROOT/keys (and a starter netd.cfg)");
    keygen->add_option("ROOT", root, "Network root directory")->required();
    keygen->add_flag("--force", bForce, "Replace existing keys");

    std::string runDirectory;
    std::string logPath;
    std::vector<std::string> faults;
    double exitAfter = 0;
    const std::string faultHelp = "Misbehave on purpose (repeatable):" + netd::FaultHelpLines();
    auto* serve = app.add_subcommand("serve", "Serve every role of the network root until stopped");
    serve->add_option("ROOT", root, "Network root directory (holds netd.cfg and keys/)")->required();
    serve->add_option("--run-dir", runDirectory,
                      "Where to write 'ports' (one 'role port' line each) and the client 'Korvo.cfg' (default ROOT/run)");
    serve->add_option("--log", logPath, "Log file, one line per request and event (default: standard output)");
    std::string logLevel = "info";
    serve->add_option("--log-level", logLevel,
                      "Least level written: error, warn, info (default: a line per request and per connection's "
                      "file-block traffic) or debug (also a line per file-blocks reply)")
        ->check(CLI::IsMember({"error", "warn", "info", "debug"}));
    std::string pidFile;
    serve->add_option("--pid-file", pidFile, "Write the process id here once serving; removed when it ends");
    serve->add_option("--fault", faults, faultHelp);
    serve->add_option("--exit-after", exitAfter, "Stop after this many seconds (0: run until killed)");
    netd::CRoleSelection selection;
    CLI::Option* pRoles = serve->add_option(
        "--roles", selection.roles,
        "Serve only these roles, comma-separated: directory, config, public-content, csds, cs, or one server such "
        "as cs-2 (default: every role)");
    CLI::Option* pHost =
        serve->add_option("--host", selection.host, "Serve the roles of the netd.cfg namespace Host.NAME")->excludes(pRoles);

    std::string statusRunDirectory, statusMetrics;
    auto* status = app.add_subcommand("status", "Show what the korvo-netd serving ROOT is doing (from its metrics)");
    status->add_option("ROOT", root, "Network root directory")->required();
    status->add_option("--run-dir", statusRunDirectory, "Its run directory, where the ports file is (default ROOT/run)");
    status->add_option("--metrics", statusMetrics, "Ask this metrics address (IP:PORT) instead of the ports file's");

    CLI::App* pkg = netd::AddPkgCommands(app);
    auto [appCommand, depotCommand] = netd::AddAppCommands(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    try {
        if (*keygen) return KeyGen(root, bForce);
        if (*pkg) return netd::RunPkgCommand();
        if (*status) return netd::RunStatus(root, statusRunDirectory, statusMetrics);
        if (*appCommand || *depotCommand) return netd::RunAppCommand();
        if (*pRoles && selection.roles.find_first_not_of(',') == std::string::npos)
            throw common::CRuntimeError("--roles names no role");
        if (*pHost && selection.host.empty()) throw common::CRuntimeError("--host names no host");
        return Serve(root, runDirectory, logPath, *netd::ParseLogLevel(logLevel), pidFile, faults, selection, exitAfter);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvo-netd: %s\n", e.what());
        return 1;
    }
}
