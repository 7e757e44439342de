// Walks a tree that korvo-netd depot publish is about to store, once, before
// anything is written, and finds every reason it cannot be published, so that
// an operator fixes a large tree in one round instead of one refusal per run.
//
// Accepted: directories and regular files the process can read, whose names
// every client asked for can create (names of one component pass
// Varn::CheckManifestNodeName and the Linux client's rule,
// platform::LocalNameProblem here: at most 255 bytes; each manifest path
// common::NormaliseRelativeName; and for Windows clients
// common::WindowsNameProblem), and no two names of
// one directory that are equal after ASCII lower-casing (manifest lookups
// ignore ASCII case) or, for Windows clients, after Unicode case mapping
// (a case-insensitive file system holds only one of them). Symbolic links
// are problems unless they are followed (only to targets inside the tree;
// a link that dangles, loops, leaves the tree or leads to a directory that
// holds it is a problem) or skipped. FIFOs, sockets and devices are always
// problems; the walk never opens a file, so a FIFO cannot block it.
//
// The walk costs a few metadata calls per entry and hash lookups per name:
// linear in the size of the tree.
//
// Thread-safety: a scanner is immutable; Scan may run on several threads.
// Scan throws common::CRuntimeError only when the tree's root cannot be
// resolved; everything below it is reported as a problem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace netd {

enum class ELinkPolicy {
    eRefuse,  // every symbolic link is a problem
    eFollow,  // a link is published as what it points to, inside the tree only
    eSkip,    // links are left out and counted
};

enum class ENameClients {
    eAll,    // names every supported client can hold: Linux and Windows
    eLinux,  // names a Linux client can hold
};

// One directory or file to publish, in manifest order (a directory before
// what it holds, the names of a directory in byte order).
struct TScannedEntry {
    std::string manifestPath;  // "\"-separated, relative to the tree
    std::string diskPath;      // as walked: the tree, then names (through followed links)
    bool bDirectory = false;
    bool bReadOnly = false;    // a file without any write permission bit
    bool bExecutable = false;  // a file with an execute bit (owner, group or other)
    // What the scan saw of a file: a file whose size or modification time
    // differs when it is stored changed while it was published.
    uint64_t u64Size = 0;
    std::filesystem::file_time_type modified{};
};

struct TTreeProblem {
    std::string diskPath;
    std::string why;
};

struct TTreeScan {
    std::vector<TScannedEntry> entries;
    std::vector<TTreeProblem> problems;  // in the order of the walk
    uint32_t uSkippedLinks = 0;
};

class CPublishTreeScanner {
public:
    CPublishTreeScanner(ELinkPolicy linkPolicy, ENameClients nameClients);

    // directory must be a directory (the caller checked it).
    TTreeScan Scan(const std::string& directory) const;

    // Problems listed in one report: enough to act on, short enough to read.
    static constexpr size_t cuMaxListedProblems = 1000;

    // "Cannot publish DIR: N problems", then one line per problem ("  PATH:
    // why"; at most cuMaxListedProblems, then how many more there are).
    static std::string ProblemReport(const std::string& directory, const std::vector<TTreeProblem>& problems);

private:
    ELinkPolicy m_LinkPolicy;
    ENameClients m_NameClients;
};

}  // namespace netd
