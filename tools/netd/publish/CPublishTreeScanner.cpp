#include "publish/CPublishTreeScanner.h"

#include <algorithm>
#include <climits>
#include <locale>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "core/CRuntimeError.h"
#include "core/PortableName.h"
#include "core/RelativeName.h"
#include "formats/ManifestFormat.h"
#include "platform/FileSystem.h"
#include "platform/LocalName.h"

namespace netd {

namespace fs = std::filesystem;

namespace {

std::string Printable(const std::string& text) { return common::PrintableName(text); }

std::string JoinPath(const std::string& directory, const std::string& name) {
    return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Whether a canonical path is the canonical root or below it.
bool IsInside(const std::string& root, const std::string& path) {
    if (path == root) return true;
    const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// Case mapping of code points as a case-insensitive file system compares
// names: upper- then lower-casing each one, so that pairs that only one
// direction joins compare equal too (σ and ς share the capital Σ). Per code
// point, as the C++ library maps them in the C.UTF-8 locale; where that
// locale is missing, ASCII letters only.
class CCaseMapper {
public:
    CCaseMapper() {
        try {
            m_Locale = std::locale("C.UTF-8");
            m_pCtype = &std::use_facet<std::ctype<wchar_t>>(m_Locale);
        } catch (const std::runtime_error&) {
            m_pCtype = nullptr;
        }
    }

    char32_t Map(char32_t cp) const {
        if (m_pCtype == nullptr || cp > char32_t(WCHAR_MAX)) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
        return char32_t(m_pCtype->tolower(m_pCtype->toupper(wchar_t(cp))));
    }

private:
    std::locale m_Locale;
    const std::ctype<wchar_t>* m_pCtype = nullptr;
};

const CCaseMapper& CaseMapper() {
    static const CCaseMapper s_Mapper;
    return s_Mapper;
}

// The key under which a case-insensitive file system finds the name. A name
// that is not UTF-8 (a problem for Windows already) keeps its bytes, ASCII
// letters lower-cased.
std::u32string CaseFoldKey(const std::string& name) {
    std::u32string key;
    if (!common::DecodeUtf8(name, key)) {
        key.clear();
        for (unsigned char c : name) key.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return key;
    }
    const CCaseMapper& mapper = CaseMapper();
    for (char32_t& cp : key) cp = mapper.Map(cp);
    return key;
}

std::string KindOf(const fs::file_status& status) {
    if (fs::is_fifo(status)) return "a FIFO";
    if (fs::is_socket(status)) return "a socket";
    if (fs::is_block_file(status) || fs::is_character_file(status)) return "a device";
    return "neither a regular file nor a directory";
}

// One walk of a tree into a TTreeScan.
class CWalk {
public:
    CWalk(ELinkPolicy linkPolicy, ENameClients nameClients, TTreeScan& scan, std::string rootCanonical)
        : m_LinkPolicy(linkPolicy), m_NameClients(nameClients), m_Scan(scan), m_Root(std::move(rootCanonical)) {
        m_Chain.push_back(m_Root);
    }

    // diskDirectory: as walked; its canonical path is m_Chain.back().
    // bPathsNormal: whether the manifest path of the directory passed
    // common::NormaliseRelativeName (below one that did not, the same fault
    // would be listed again for every path).
    void Directory(const std::string& diskDirectory, const std::string& manifestDirectory, bool bPathsNormal) {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(diskDirectory, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        if (ec) return Problem(diskDirectory, "cannot list it (" + ec.message() + ")");
        std::sort(names.begin(), names.end());

        std::vector<CChild> children;
        children.reserve(names.size());
        for (std::string& name : names) {
            CChild child;
            child.diskPath = JoinPath(diskDirectory, name);
            child.status = fs::symlink_status(child.diskPath, ec);
            if (ec) {
                Problem(child.diskPath, "cannot read its status (" + ec.message() + ")");
                continue;
            }
            if (fs::is_symlink(child.status) && m_LinkPolicy == ELinkPolicy::eSkip) {
                ++m_Scan.uSkippedLinks;
                continue;
            }
            child.name = std::move(name);
            children.push_back(std::move(child));
        }
        // Listed in the order of the walk, like every other problem.
        std::vector<std::string> letterCase = LetterCaseProblems(children);
        for (size_t i = 0; i < children.size(); ++i) {
            if (!letterCase[i].empty()) Problem(children[i].diskPath, std::move(letterCase[i]));
            Entry(children[i], manifestDirectory, bPathsNormal);
        }
    }

private:
    struct CChild {
        std::string name;
        std::string diskPath;
        fs::file_status status;  // of the entry itself (a link not followed)
    };

    void Problem(const std::string& diskPath, std::string why) {
        m_Scan.problems.push_back(TTreeProblem{diskPath, std::move(why)});
    }

    // Two names of one directory that one client would take for the same:
    // per child, why it clashes with a name before it ("" when it does not).
    std::vector<std::string> LetterCaseProblems(const std::vector<CChild>& children) const {
        std::vector<std::string> problems(children.size());
        if (children.size() < 2) return problems;
        std::unordered_map<std::string, const std::string*> byAsciiCase;
        std::unordered_map<std::u32string, const std::string*> byCaseFold;
        byAsciiCase.reserve(children.size());
        for (size_t i = 0; i < children.size(); ++i) {
            const std::string& name = children[i].name;
            auto [ascii, bNewAscii] = byAsciiCase.emplace(Varn::LowerAscii(name), &name);
            if (!bNewAscii) {
                problems[i] = "\"" + Printable(*ascii->second) +
                              "\" in its directory differs from it only in letter case, and manifest lookups ignore "
                              "letter case";
                continue;
            }
            if (m_NameClients == ENameClients::eLinux) continue;
            auto [folded, bNewFolded] = byCaseFold.emplace(CaseFoldKey(name), &name);
            if (!bNewFolded)
                problems[i] = "\"" + Printable(*folded->second) +
                              "\" in its directory differs from it only in letter case, and the case-insensitive "
                              "file system of a Windows client cannot hold both";
        }
        return problems;
    }

    // False (and listed) when a client cannot hold the name or the path.
    bool CheckName(const CChild& child, const std::string& manifestPath, bool& bPathNormal) {
        if (std::string why = Varn::CheckManifestNodeName(child.name); !why.empty()) {
            Problem(child.diskPath, "a manifest cannot hold its name (" + why + ")");
            bPathNormal = false;
            return false;
        }
        // This server's own rule is the one of Linux clients: every client
        // holds at most 255 bytes in a name (Windows ones also at most 255
        // UTF-16 units, checked below).
        if (std::string why = platform::LocalNameProblem(child.name); !why.empty()) {
            Problem(child.diskPath, "a Linux client cannot create it (" + why + ")");
            return false;
        }
        std::string normalised;
        if (bPathNormal) {
            if (std::string why = common::NormaliseRelativeName(manifestPath, normalised); !why.empty()) {
                Problem(child.diskPath, "no client can install its path (" + why + ")");
                bPathNormal = false;
                return false;
            }
        }
        if (m_NameClients == ENameClients::eAll) {
            if (std::string why = common::WindowsNameProblem(child.name); !why.empty()) {
                Problem(child.diskPath, "a Windows client cannot create it (" + why +
                                            "; --allow-names-for linux publishes for Linux clients only)");
                return false;
            }
        }
        return true;
    }

    void Entry(const CChild& child, const std::string& manifestDirectory, bool bPathsNormal) {
        const std::string manifestPath = manifestDirectory.empty() ? child.name : manifestDirectory + "\\" + child.name;
        bool bPathNormal = bPathsNormal;
        CheckName(child, manifestPath, bPathNormal);

        // What the entry is published as: itself, or a followed link's target.
        fs::file_status status = child.status;
        std::string canonical;  // of a directory
        std::string linkText;   // "it is a symbolic link to" for a followed link's target
        std::error_code ec;
        if (fs::is_symlink(status)) {
            if (m_LinkPolicy != ELinkPolicy::eFollow)
                return Problem(child.diskPath, "it is a symbolic link (--follow-links publishes what it points to, "
                                               "--skip-links leaves links out)");
            fs::path resolved = fs::canonical(child.diskPath, ec);
            if (ec == std::errc::too_many_symbolic_link_levels)
                return Problem(child.diskPath, "it is a symbolic link that never resolves (the links loop)");
            if (ec == std::errc::no_such_file_or_directory)
                return Problem(child.diskPath, "it is a symbolic link whose target does not exist");
            if (ec) return Problem(child.diskPath, "cannot resolve its symbolic link (" + ec.message() + ")");
            canonical = resolved.string();
            if (!IsInside(m_Root, canonical))
                return Problem(child.diskPath, "it is a symbolic link to " + Printable(canonical) +
                                                   ", outside the tree (links are followed only inside it)");
            status = fs::status(canonical, ec);
            if (ec) return Problem(child.diskPath, "cannot read the status of its target (" + ec.message() + ")");
            if (fs::is_directory(status) && std::find(m_Chain.begin(), m_Chain.end(), canonical) != m_Chain.end())
                return Problem(child.diskPath, "it is a symbolic link to " + Printable(canonical) +
                                                   ", a directory that holds it, so the tree would never end");
            linkText = "it is a symbolic link to ";
        } else if (fs::is_directory(status)) {
            canonical = JoinPath(m_Chain.back(), child.name);
        }

        TScannedEntry entry;
        entry.manifestPath = manifestPath;
        entry.diskPath = child.diskPath;
        if (fs::is_directory(status)) {
            entry.bDirectory = true;
            m_Scan.entries.push_back(std::move(entry));
            m_Chain.push_back(canonical);
            Directory(child.diskPath, manifestPath, bPathNormal);
            m_Chain.pop_back();
            return;
        }
        if (!fs::is_regular_file(status))
            return Problem(child.diskPath, (linkText.empty() ? "it is " : linkText) + KindOf(status) +
                                               ", and a depot holds only directories and regular files");
        if (int error = platform::ReadAccessError(child.diskPath); error != 0)
            return Problem(child.diskPath, "cannot read it (" + std::generic_category().message(error) + ")");
        entry.u64Size = fs::file_size(child.diskPath, ec);
        if (!ec) entry.modified = fs::last_write_time(child.diskPath, ec);
        if (ec) return Problem(child.diskPath, "cannot read its status (" + ec.message() + ")");
        constexpr fs::perms cExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        entry.bExecutable = (status.permissions() & cExecute) != fs::perms::none;
        std::optional<uint32_t> attributes = platform::GetFileAttributes(child.diskPath);
        entry.bReadOnly = attributes && (*attributes & platform::cuFileAttributeReadOnly) != 0;
        m_Scan.entries.push_back(std::move(entry));
    }

    const ELinkPolicy m_LinkPolicy;
    const ENameClients m_NameClients;
    TTreeScan& m_Scan;
    const std::string m_Root;
    // Canonical paths of the directories being walked, the root first: a
    // followed link to one of them would repeat the walk forever. A directory
    // reached twice through links that are not its ancestors is walked twice.
    std::vector<std::string> m_Chain;
};

}  // namespace

CPublishTreeScanner::CPublishTreeScanner(ELinkPolicy linkPolicy, ENameClients nameClients)
    : m_LinkPolicy(linkPolicy), m_NameClients(nameClients) {}

TTreeScan CPublishTreeScanner::Scan(const std::string& directory) const {
    std::error_code ec;
    fs::path root = fs::canonical(directory, ec);
    if (ec) throw common::CRuntimeError("Cannot publish " + Printable(directory) + ": " + ec.message());
    TTreeScan scan;
    CWalk(m_LinkPolicy, m_NameClients, scan, root.string()).Directory(directory, "", true);
    return scan;
}

std::string CPublishTreeScanner::ProblemReport(const std::string& directory,
                                              const std::vector<TTreeProblem>& problems) {
    std::string text = "Cannot publish " + Printable(directory) + ": " + std::to_string(problems.size()) +
                       (problems.size() == 1 ? " problem" : " problems") + ", nothing was stored";
    const size_t uListed = std::min(problems.size(), cuMaxListedProblems);
    for (size_t i = 0; i < uListed; ++i) text += "\n  " + Printable(problems[i].diskPath) + ": " + problems[i].why;
    if (problems.size() > uListed) text += "\n  ... and " + std::to_string(problems.size() - uListed) + " more";
    return text;
}

}  // namespace netd
