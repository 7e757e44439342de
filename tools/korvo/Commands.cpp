/*
 * Keeps the table of subcommand setups that registrars add during static initialisation, and runs
 * the ones for a group once main builds that group's command. Also holds the shared helpers that
 * escape bytes for printing and read a whole input file.
 */
#include "Commands.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "core/PrintableBytes.h"

namespace korvo {

namespace {
struct CEntry {
    std::string group;
    CommandSetup setup;
};
// A function-local static is built on first use, so registrars in other files may run before or
// after this file's statics and still find the vector ready.
std::vector<CEntry>& Entries() {
    static std::vector<CEntry> s_Entries;
    return s_Entries;
}
}  // namespace

CCommandRegistrar::CCommandRegistrar(const char* group, CommandSetup setup) {
    Entries().push_back({group, std::move(setup)});
}

// Setups run in the order they were registered; several may add commands under the same group.
void SetupCommands(const std::string& group, CLI::App& app, int& exitCode) {
    for (auto& entry : Entries())
        if (entry.group == group) entry.setup(app, exitCode);
}

namespace {
// The keep flags are inverted into the escape options: keepBackslashes false means a backslash is
// written as \xNN.
std::string Escaped(const std::string& bytes, bool keepLineFeeds, bool keepBackslashes) {
    return common::PrintableBytes(bytes, {.bEscapeBackslash = !keepBackslashes, .bKeepLineFeeds = keepLineFeeds});
}
}  // namespace

std::string Printable(const std::string& bytes, bool keepLineFeeds) { return Escaped(bytes, keepLineFeeds, false); }

std::string PrintableMessage(const std::string& text) { return Escaped(text, true, true); }

// The file is read in binary mode, so bytes arrive unchanged; an empty file gives an empty vector.
std::vector<uint8_t> ReadInputFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() catches a read error part-way through the file, which the opening check cannot see.
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return bytes;
}

}  // namespace korvo
