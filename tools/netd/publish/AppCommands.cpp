/*
 * The app and depot subcommands of korvo-netd. AddAppCommands registers the CLI11 subcommands and
 * binds every option to one function-static CAppOptions. After the parse, RunAppCommand checks
 * which subcommand pointer fired and dispatches to Create, AppList, DepotList, SetCurrent, Prune
 * or Publish. Create edits netd.cfg through CNetdConfigFile and writes depot key pairs. Publish
 * turns the options into TPublishOptions for CDepotPublisher, and the listing, set-current and
 * prune commands go through CDepotManager. AddAppCommands must run before the parse and
 * RunAppCommand only after it, because the subcommand pointers and the bound fields live in that
 * shared struct.
 */
#include "publish/AppCommands.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "core/CRuntimeError.h"
#include "core/HexText.h"
#include "core/RelativeName.h"
#include "formats/CChecksumTableWriter.h"
#include "formats/ManifestFormat.h"
#include "platform/FileSystem.h"
#include "platform/Terminal.h"
#include "publish/CDepotManager.h"
#include "publish/CDepotPublisher.h"
#include "publish/CNetdApplications.h"
#include "publish/CNetdConfigFile.h"
#include "publish/Listings.h"
#include "publish/RsaKeys.h"
#include "server/NetdConfigValues.h"
#include "server/WholeFiles.h"

namespace netd {

namespace {

// One set of fields for all six subcommands; each subcommand binds only some of them and the rest
// keep these defaults. The CLI::App pointers are filled by AddAppCommands so RunAppCommand can
// tell which subcommand was parsed.
struct CAppOptions {
    std::string root;
    uint32_t uAppId = 0;
    std::string name;
    std::string installDir;
    std::vector<std::string> depots;
    uint32_t uDepotId = 0;
    std::string directory;
    std::optional<uint32_t> version;
    std::optional<std::string> betaPassword;
    std::vector<std::string> flags;
    uint32_t uCompressionLevel = cuDefaultBlockLevel;
    bool bFollowLinks = false;
    bool bSkipLinks = false;
    // Publish accepts only "linux" or this default "all"; any other text is refused there, not by
    // the parser.
    std::string allowNamesFor = "all";
    bool bJson = false;
    uint32_t uSetVersion = 0;
    std::optional<std::string> keep;
    bool bDryRun = false;
    CLI::App* pCreate = nullptr;
    CLI::App* pAppList = nullptr;
    CLI::App* pPublish = nullptr;
    CLI::App* pDepotList = nullptr;
    CLI::App* pSetCurrent = nullptr;
    CLI::App* pPrune = nullptr;
};

// A function-local static, so the fields CLI11 writes into by reference during the parse are the
// same ones RunAppCommand reads afterwards.
CAppOptions& Options() {
    static CAppOptions s_Options;
    return s_Options;
}

struct CDepotMount {
    uint32_t uDepotId = 0;
    std::string mountName;
};

// "DEPOTID[:MOUNT]"; MOUNT is a relative directory below the install
// directory ("/"-separated names a manifest could hold).
CDepotMount ParseDepot(const std::string& text) {
    // Example: "200:bin/tools" gives depot 200 and mount "bin/tools"; without a colon, substr(0,
    // npos) takes the whole text as the id and the mount stays empty.
    size_t colon = text.find(':');
    CDepotMount mount;
    mount.uDepotId = ParseConfigU32("--depot", text.substr(0, colon));
    if (colon == std::string::npos) return mount;
    mount.mountName = text.substr(colon + 1);
    // Create joins the depots into one comma-separated Depots value, so a comma inside a mount
    // would split it.
    if (mount.mountName.find(',') != std::string::npos)
        throw common::CRuntimeError("--depot " + text + ": a mount name cannot hold \",\"");
    // Each "/"-separated part goes through the manifest name check, including the empty part that
    // "a//b", a leading or trailing slash, or "200:" produce.
    size_t start = 0;
    for (;;) {
        size_t slash = mount.mountName.find('/', start);
        std::string part = mount.mountName.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (std::string why = Varn::CheckManifestNodeName(part); !why.empty())
            throw common::CRuntimeError("--depot " + text + ": bad mount name (" + why + ")");
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return mount;
}

// Makes the depot's key pair; returns the public key DER.
std::string CreateAppKeys(const std::string& root, uint32_t uAppId) {
    const std::string privatePath = root + "/" + AppPrivateKeyFile(uAppId);
    const std::string publicPath = root + "/" + AppPublicKeyFile(uAppId);
    // Refuses when either half exists, so a new private key is never paired with an older public
    // file.
    if (platform::FileExists(privatePath) || platform::FileExists(publicPath))
        throw common::CRuntimeError(privatePath + " or its public half exists already; remove both to make new keys");
    if (!platform::CreateDirectories(root + "/keys")) throw common::CRuntimeError("Cannot create " + root + "/keys");
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey privateKey;
    // The 128-byte signature of a checksum block takes a 1024-bit key.
    privateKey.GenerateRandomWithKeySize(rng, Varn::cuApplicationKeyBits);
    // The public DER is returned so Create can write it as hex into netd.cfg as the depot's
    // PublicKey.
    std::string publicDer = DerOf(CryptoPP::RSA::PublicKey(privateKey));
    WritePrivateKeyFile(privatePath, DerOf(privateKey));
    WriteFileAtomically(publicPath, publicDer);
    return publicDer;
}

int Create(const CAppOptions& o) {
    CNetdConfigFile config = CNetdConfigFile::OfNetworkRoot(o.root);
    const std::string& cfgPath = config.Path();
    // A repeated application id is refused before netd.cfg or any key is touched.
    if (config.HasNamespace(AppNamespace(o.uAppId)))
        throw common::CRuntimeError("Application " + std::to_string(o.uAppId) + " exists already in " + cfgPath);
    // The install directory defaults to NAME; the emptiness test then covers both an empty NAME
    // and an empty --install-dir.
    const std::string installDir = o.installDir.empty() ? o.name : o.installDir;
    if (o.name.empty() || installDir.empty())
        throw common::CRuntimeError("The name and the install directory name must not be empty", common::cStaticText);

    std::vector<CDepotMount> mounts;
    std::set<uint32_t> seen;
    for (const std::string& text : o.depots) {
        mounts.push_back(ParseDepot(text));
        // Only the id counts, so "--depot 200 --depot 200:extra" is refused as a duplicate.
        if (!seen.insert(mounts.back().uDepotId).second)
            throw common::CRuntimeError("Depot " + std::to_string(mounts.back().uDepotId) + " is given twice");
    }
    // With no --depot the application is its own depot, installed directly into the install
    // directory.
    if (mounts.empty()) mounts.push_back(CDepotMount{o.uAppId, ""});

    // Example: mounts 200 and 201:extra give Depots=200,201:extra.
    std::string depotsValue;
    for (const CDepotMount& mount : mounts)
        depotsValue += (depotsValue.empty() ? "" : ",") + std::to_string(mount.uDepotId) +
                       (mount.mountName.empty() ? "" : ":" + mount.mountName);
    config.AppendLine(AppNamespace(o.uAppId), {{"Name", o.name},
                                               {"InstallDirName", installDir},
                                               {"CurrentVersion", "0"},
                                               {"Depots", depotsValue}});
    std::vector<uint32_t> created;
    for (const CDepotMount& mount : mounts) {
        const std::string nameSpace = AppNamespace(mount.uDepotId);
        // The application's own id is already described by the App line above; any other depot id
        // gets its own namespace unless one exists. Those skipped are not added to created, so no
        // keys are made for them.
        if (mount.uDepotId != o.uAppId) {
            if (config.HasNamespace(nameSpace)) continue;  // shared with another application
            config.AppendLine(nameSpace, {{"Name", o.name + " depot " + std::to_string(mount.uDepotId)},
                                          {"InstallDirName", installDir},
                                          {"CurrentVersion", "0"}});
        }
        created.push_back(mount.uDepotId);
    }
    // The appended lines are checked while nothing has been written yet; key files are made only
    // after this passes.
    config.Check();  // before any key is made
    for (uint32_t uDepotId : created) {
        // A line of its own: the key's hex text is long.
        const std::string publicDer = CreateAppKeys(o.root, uDepotId);
        config.AppendLine(AppNamespace(uDepotId),
                          {{"PublicKey", common::HexEncode(reinterpret_cast<const uint8_t*>(publicDer.data()),
                                                           publicDer.size(), true)}});
    }
    // Reached only after every key pair was written; an exception from CreateAppKeys leaves
    // netd.cfg unsaved.
    config.Save();
    std::string createdText;
    // Example: created {200, 201} prints "200, 201"; an empty list prints "none".
    for (uint32_t uDepotId : created) createdText += (createdText.empty() ? "" : ", ") + std::to_string(uDepotId);
    std::printf("Created application %u (Depots=%s) in %s; new depots with keys in %s/keys: %s\n", o.uAppId,
                depotsValue.c_str(), cfgPath.c_str(), o.root.c_str(), createdText.empty() ? "none" : createdText.c_str());
    return 0;
}

// For tests: the path of a FIFO that a publish reads to its end between the
// walk of the tree and the first file stored, so that a test can change the
// tree at exactly that moment (it opens the FIFO, changes the tree, closes).
constexpr const char* cszAfterScanPauseEnvironment = "KORVO_NETD_TEST_PAUSE_AFTER_SCAN";

int Publish(const CAppOptions& o) {
    TPublishOptions options;
    options.version = o.version;
    options.betaPassword = o.betaPassword;
    options.uCompressionLevel = o.uCompressionLevel;
    // Checked here because the two flags are bound independently and the parser lets both through.
    if (o.bFollowLinks && o.bSkipLinks)
        throw common::CRuntimeError("--follow-links and --skip-links exclude each other", common::cStaticText);
    // With neither flag the policy keeps its default, which per the help text refuses a publish
    // containing a link.
    if (o.bFollowLinks) options.linkPolicy = ELinkPolicy::eFollow;
    if (o.bSkipLinks) options.linkPolicy = ELinkPolicy::eSkip;
    // "all" keeps the default nameClients; only "linux" narrows it.
    if (o.allowNamesFor == "linux") {
        options.nameClients = ENameClients::eLinux;
    } else if (o.allowNamesFor != "all") {
        throw common::CRuntimeError("--allow-names-for " + common::PrintableName(o.allowNamesFor) +
                                    ": the accepted values are linux (names a Linux client can create) and all "
                                    "(every supported client: Linux and Windows)");
    }
    // The hook is installed only when the variable is set and non-empty.
    if (const char* pszPause = std::getenv(cszAfterScanPauseEnvironment); pszPause != nullptr && *pszPause != '\0')
        options.afterScan = [pause = std::string(pszPause)] {
            // Opening the FIFO blocks until a writer opens it, and ignore() reads until that
            // writer closes, so the publish resumes only once the test has finished changing the
            // tree.
            std::ifstream(pause).ignore(std::numeric_limits<std::streamsize>::max());
        };
    // Progress of the block compression, the long part of a large publish,
    // on a terminal only: the one line below stays what scripts read.
    bool bShown = false;
    // Installed only when standard error is a terminal, so redirected runs get no progress output.
    if (platform::IsTerminal(stderr))
        options.progress = [&bShown](uint64_t u64Done, uint64_t u64Total) {
            // A total of 0 prints nothing and leaves bShown false, so no trailing newline is
            // written either.
            if (u64Total == 0) return;
            bShown = true;
            // Example: 5 MiB done of 20 prints "Compressing blocks: 5 of 20 MiB"; the leading \r
            // makes each call overwrite the previous line.
            constexpr double cdMiB = 1024.0 * 1024.0;
            std::fprintf(stderr, "\rCompressing blocks: %.0f of %.0f MiB", double(u64Done) / cdMiB,
                         double(u64Total) / cdMiB);
            std::fflush(stderr);
        };
    for (const std::string& text : o.flags) {
        // rfind splits at the last "=", so the pattern itself may contain one. Example:
        // "*.sh=0x100000" gives pattern "*.sh" and bits 0x100000 (bit 20, executable). An "=" at
        // position 0 would leave an empty pattern.
        size_t equals = text.rfind('=');
        if (equals == std::string::npos || equals == 0)
            throw common::CRuntimeError("--flags " + text + ": expected PATTERN=BITS");
        std::string bits = text.substr(equals + 1);
        size_t used = 0;
        unsigned long value = 0;
        try {
            // Base 0 lets "0x" prefixes read as hex; used counts the characters consumed.
            value = std::stoul(bits, &used, 0);
        } catch (const std::exception&) {
            // Invalid or out-of-range text makes stoul throw; forcing used to 0 sends it to the
            // error below.
            used = 0;
        }
        // The minus test is needed because stoul accepts a sign and wraps it into a large unsigned
        // value; the upper bound catches values an unsigned long can hold but a uint32_t cannot.
        if (bits.empty() || used != bits.size() || bits[0] == '-' || value > 0xFFFFFFFFul)
            throw common::CRuntimeError("--flags " + text + ": BITS is not a number (decimal, or hex with 0x)");
        options.flagPatterns.emplace_back(text.substr(0, equals), static_cast<uint32_t>(value));
    }
    TPublishResult result;
    // On any failure the progress line is ended first, so the error printed by main starts on a
    // line of its own.
    try {
        result = CDepotPublisher(o.root, o.uDepotId).Publish(o.directory, options);
    } catch (...) {
        if (bShown) std::fprintf(stderr, "\n");
        throw;
    }
    if (bShown) std::fprintf(stderr, "\n");
    // Standard error: the summary line on standard output stays what
    // scripts read.
    if (options.linkPolicy == ELinkPolicy::eSkip)
        std::fprintf(stderr, "Skipped %u symbolic link%s (--skip-links)\n", result.uSkippedLinks,
                     result.uSkippedLinks == 1 ? "" : "s");
    // The beta flag is passed so the summary reflects a beta publish when --beta was given.
    std::printf("%s\n", CDepotPublisher::Summary(o.uDepotId, result, o.betaPassword.has_value()).c_str());
    return 0;
}

int AppList(const CAppOptions& o) {
    // Reads netd.cfg as text and parses its App namespaces for either output form.
    const CNetdApplications applications(CNetdConfigFile::OfNetworkRoot(o.root).Text());
    const std::string text = o.bJson ? AppListJson(applications) : AppListText(applications);
    std::fputs(text.c_str(), stdout);
    return 0;
}

int DepotList(const CAppOptions& o) {
    const TDepotListing listing = CDepotManager(o.root, o.uDepotId).List();
    std::fputs((o.bJson ? DepotListJson(listing) : DepotListText(listing)).c_str(), stdout);
    // Flushed so the listing is written before the warnings below when both streams go to the same
    // place.
    std::fflush(stdout);
    // Standard error: what netd.cfg announces but the store lacks (clients
    // asking for it find no content server), and manifests that do not read.
    auto stored = [&listing](uint32_t uVersion) {
        for (const TStoredVersion& version : listing.versions)
            if (version.uVersion == uVersion) return true;
        return false;
    };
    // A current version of 0 means none is announced, so it is not checked.
    if (listing.uCurrentVersion != 0 && !stored(listing.uCurrentVersion))
        std::fprintf(stderr, "korvo-netd: depot %u: the current version %u is not stored\n", o.uDepotId,
                     listing.uCurrentVersion);
    if (listing.betaVersion && !stored(*listing.betaVersion))
        std::fprintf(stderr, "korvo-netd: depot %u: the beta version %u is not stored\n", o.uDepotId,
                     *listing.betaVersion);
    for (const TStoredVersion& version : listing.versions)
        if (!version.problem.empty())
            std::fprintf(stderr, "korvo-netd: depot %u version %u: %s\n", o.uDepotId, version.uVersion,
                         version.problem.c_str());
    return 0;
}

int SetCurrent(const CAppOptions& o) {
    CDepotManager manager(o.root, o.uDepotId);
    // The same --beta field selects SetBeta with that password; without it the version becomes the
    // current one.
    const std::string line =
        o.betaPassword ? CDepotManager::SetBetaSummary(o.uDepotId, manager.SetBeta(o.uSetVersion, *o.betaPassword))
                       : CDepotManager::SetCurrentSummary(o.uDepotId, manager.SetCurrent(o.uSetVersion));
    std::printf("%s\n", line.c_str());
    return 0;
}

// --keep N: decimal digits only, as the numbers of netd.cfg; 0 is refused
// by the prune itself.
uint32_t ParseKeep(const std::optional<std::string>& keep) {
    // The optional string tells an absent --keep apart from a given one, so its absence gets its
    // own message.
    if (!keep)
        throw common::CRuntimeError("depot prune needs --keep N, the number of newest versions to keep (at least 1)",
                                    common::cStaticText);
    try {
        return ParseConfigU32("--keep", *keep);
    } catch (const common::CRuntimeError&) {
        throw common::CRuntimeError("--keep " + common::PrintableName(*keep) +
                                    ": N is the number of newest versions to keep, a whole number of at least 1");
    }
}

int Prune(const CAppOptions& o) {
    const uint32_t uKeep = ParseKeep(o.keep);
    CDepotManager manager(o.root, o.uDepotId);
    // Each removal is printed and flushed as it is reported, so the lines already shown stay
    // accurate if a later removal throws.
    const TPruneResult result = manager.Prune(uKeep, o.bDryRun, [&o](uint32_t uVersion) {
        std::printf("Removed version %u of depot %u\n", uVersion, o.uDepotId);
        std::fflush(stdout);
    });
    // In a dry run the versions that would go are printed from the result after the prune returns.
    if (o.bDryRun)
        for (uint32_t uVersion : result.removed) std::printf("Would remove version %u of depot %u\n", uVersion, o.uDepotId);
    std::printf("%s\n", CDepotManager::PruneSummary(o.uDepotId, result, o.bDryRun).c_str());
    return 0;
}

}  // namespace

// Both parents are returned so main can route either of them to RunAppCommand.
std::pair<CLI::App*, CLI::App*> AddAppCommands(CLI::App& app) {
    CAppOptions& o = Options();
    CLI::App* pApp = app.add_subcommand("app", "Describe and list the applications of a network root");
    // Exactly one subcommand is required, so "app" alone is a parse error, not a run with nothing
    // chosen.
    pApp->require_subcommand(1);
    o.pCreate = pApp->add_subcommand(
        "create", "Add App.APPID to netd.cfg (CurrentVersion=0) and make a signing key pair for each new depot");
    o.pCreate->add_option("ROOT", o.root, "Network root directory")->required();
    o.pCreate->add_option("APPID", o.uAppId, "Application id")->required();
    o.pCreate->add_option("NAME", o.name, "Application name")->required();
    o.pCreate->add_option("--install-dir", o.installDir, "Install directory name (default: NAME)");
    o.pCreate->add_option("--depot", o.depots,
                          "A depot of the application, with the directory below the install directory it is "
                          "installed into (repeatable; default: the application is its own depot)");
    o.pAppList = pApp->add_subcommand(
        "list", "One line per application of netd.cfg: id, name, install directory, depots, and each depot's "
                "current and beta version (tab-separated, after a header line)");
    o.pAppList->add_option("ROOT", o.root, "Network root directory")->required();
    o.pAppList->add_flag("--json", o.bJson, "A JSON array instead, one object per application");

    CLI::App* pDepot = app.add_subcommand("depot", "Publish, list, announce and prune the versions of a depot");
    // Same rule for "depot", which keeps RunAppCommand's last branch limited to publish.
    pDepot->require_subcommand(1);
    o.pPublish = pDepot->add_subcommand(
        "publish", "Store the tree DIR as a new version of the depot and announce it in netd.cfg");
    o.pPublish->add_option("ROOT", o.root, "Network root directory")->required();
    o.pPublish->add_option("DEPOTID", o.uDepotId, "Depot id (an application that app create made)")->required();
    o.pPublish->add_option("DIR", o.directory, "Directory tree to publish")->required();
    o.pPublish->add_option("--version", o.version, "Version number (default: the highest stored + 1)");
    // Bound to an optional, so has_value() tells a beta publish apart from a normal one, even with
    // an empty password.
    o.pPublish->add_option("--beta", o.betaPassword,
                           "Announce as the beta version with this password (CurrentVersion stays)");
    o.pPublish
        ->add_option("--compression-level", o.uCompressionLevel,
                     "zlib level (0 to 9) of the blocks stored beside each file for the content servers")
        ->capture_default_str();
    o.pPublish->add_option("--flags", o.flags,
                           "Manifest flags of the files matching PATTERN (* and ?, case ignored): bit 0 keep-local, "
                           "6 back-up, 9 read-only, 10 hidden, 20 executable; files without write permission get "
                           "bit 9 and files with an execute permission bit get bit 20 anyway (repeatable)");
    o.pPublish->add_flag("--follow-links", o.bFollowLinks,
                         "Publish each symbolic link as what it points to (a file's content or a directory's tree); "
                         "a link that leaves DIR, dangles or loops is refused");
    o.pPublish->add_flag("--skip-links", o.bSkipLinks,
                         "Leave symbolic links out and say how many (default: a link refuses the publish)");
    o.pPublish
        ->add_option("--allow-names-for", o.allowNamesFor,
                     "Clients whose file systems must hold every name: all (Linux and Windows: no < > : \" | ? * "
                     "or trailing dot or space, no device names such as CON or aux.txt, UTF-8, no two names that "
                     "differ only in Unicode letter case) or linux")
        ->capture_default_str();

    o.pDepotList = pDepot->add_subcommand(
        "list", "Every stored version of the depot, ascending: version, current / beta, files, bytes of the files, "
                "publish time (tab-separated, after a header line)");
    o.pDepotList->add_option("ROOT", o.root, "Network root directory")->required();
    o.pDepotList->add_option("DEPOTID", o.uDepotId, "Depot id")->required();
    o.pDepotList->add_flag("--json", o.bJson, "A JSON array instead, one object per version");

    o.pSetCurrent = pDepot->add_subcommand(
        "set-current", "Announce a stored version as the current one (back or forward); a beta at or below it is "
                       "cleared");
    o.pSetCurrent->add_option("ROOT", o.root, "Network root directory")->required();
    o.pSetCurrent->add_option("DEPOTID", o.uDepotId, "Depot id")->required();
    o.pSetCurrent->add_option("VERSION", o.uSetVersion, "A stored version of the depot")->required();
    // Reuses the publish --beta field; SetCurrent decides by whether it holds a value.
    o.pSetCurrent->add_option("--beta", o.betaPassword,
                              "Announce it as the beta version with this password instead (it must be above the "
                              "current version; CurrentVersion stays)");

    o.pPrune = pDepot->add_subcommand(
        "prune", "Remove the oldest stored versions beyond the N newest; the current and the beta version are always "
                 "kept besides them");
    o.pPrune->add_option("ROOT", o.root, "Network root directory")->required();
    o.pPrune->add_option("DEPOTID", o.uDepotId, "Depot id")->required();
    // Kept as text rather than a number, so ParseKeep can report absence and bad input in its own
    // words.
    o.pPrune->add_option("--keep", o.keep, "How many of the newest stored versions to keep (at least 1)");
    o.pPrune->add_flag("--dry-run", o.bDryRun, "Only say what would be removed and freed");
    return {pApp, pDepot};
}

// Every subcommand except publish is tested by its pointer; since "app" and "depot" each require
// one subcommand, the only case left is depot publish.
int RunAppCommand() {
    CAppOptions& o = Options();
    if (*o.pCreate) return Create(o);
    if (*o.pAppList) return AppList(o);
    if (*o.pDepotList) return DepotList(o);
    if (*o.pSetCurrent) return SetCurrent(o);
    if (*o.pPrune) return Prune(o);
    return Publish(o);
}

}  // namespace netd
