/*
 * Holds netd.cfg as a list of lines and changes only the pair that Set targets, or appends lines,
 * so everything else stays as written. HasNamespace and Set find a namespace's lines through their
 * first token (PairsStart). Get instead loads the whole text through the configuration reader, so
 * it sees values as they are finally read. Save runs Check (line lengths, then a full load) before
 * it replaces the file atomically, so text that does not load is never written.
 */
#include "publish/CNetdConfigFile.h"

#include "config/CHierarchicalNamedArgs.h"
#include "config/ConfigTokens.h"
#include "core/CRuntimeError.h"
#include "platform/FileSystem.h"
#include "server/NetdConfigKeys.h"
#include "server/NetdConfigValues.h"
#include "server/WholeFiles.h"

namespace netd {

namespace {

// Where the pairs of a namespace line start (after its first token), or
// npos when the line is not one of the namespace's.
size_t PairsStart(const std::string& line, const std::string& nameSpace) {
    // For "App.7 Name=Foo" the first token is "App.7" and the result is the position right after
    // it, where the pairs begin.
    size_t pos = 0;
    std::string first;
    if (!common::GetToken(line, pos, common::cKeySeparators, first) || first != nameSpace) return std::string::npos;
    size_t after = line.find_first_not_of(" \t\r", pos);
    // "Name=value" as the first token is a root-namespace pair.
    if (after != std::string::npos && line[after] == '=') return std::string::npos;
    return pos;
}

}  // namespace

std::string AppNamespace(uint32_t uAppId) { return "App." + std::to_string(uAppId); }

CNetdConfigFile CNetdConfigFile::OfNetworkRoot(const std::string& root) {
    const std::string path = root + "/" + cszNetdConfigFile;
    if (!platform::FileExists(path))
        throw common::CRuntimeError(path + " does not exist (korvo-netd keygen " + root + " makes a network root)");
    return CNetdConfigFile(path);
}

// Splits on line feeds; a final line feed adds no empty line, and a "\r" stays at the end of its
// line.
CNetdConfigFile::CNetdConfigFile(std::string path) : m_Path(std::move(path)) {
    std::vector<uint8_t> bytes = ReadWholeFile(m_Path);
    std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        m_Lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Every line gets a line feed, so a file that had none at its end gains one on Save.
std::string CNetdConfigFile::Text() const {
    std::string text;
    for (const std::string& line : m_Lines) text += line + "\n";
    return text;
}

bool CNetdConfigFile::HasNamespace(const std::string& nameSpace) const {
    for (const std::string& line : m_Lines)
        if (PairsStart(line, nameSpace) != std::string::npos) return true;
    return false;
}

void CNetdConfigFile::RequireDepot(uint32_t uDepotId) const {
    const std::string nameSpace = AppNamespace(uDepotId);
    if (!HasNamespace(nameSpace))
        throw common::CRuntimeError("Unknown depot " + std::to_string(uDepotId) + ": " + m_Path + " has no " +
                                    nameSpace + " (create it with korvo-netd app create)");
}

std::optional<std::string> CNetdConfigFile::Get(const std::string& nameSpace, const std::string& name) const {
    common::CHierarchicalNamedArgs config;
    config.LoadText(Text());
    auto it = config.Spaces().find(nameSpace);
    if (it == config.Spaces().end()) return std::nullopt;
    const std::string* pValue = it->second.Find(name);
    return pValue ? std::optional<std::string>(*pValue) : std::nullopt;
}

// Walks the key=value pairs of every line of the namespace. It stops a line at a "#" key (a
// comment) or at anything not shaped as a pair. Only the first match is changed.
void CNetdConfigFile::Set(const std::string& nameSpace, const std::string& name, const std::string& value) {
    for (std::string& line : m_Lines) {
        size_t pos = PairsStart(line, nameSpace);
        if (pos == std::string::npos) continue;
        std::string key, oldValue;
        for (;;) {
            // The start of the key is kept so that the replacement covers everything from the key
            // to the end of the old value.
            size_t start = line.find_first_not_of(common::cKeySeparators, pos);
            if (!common::GetToken(line, pos, common::cKeySeparators, key) || key[0] == '#') break;
            pos = line.find_first_not_of(" \t\r", pos);
            if (pos == std::string::npos || line[pos] != '=') break;
            // Skips the "=" characters and moves to the value.
            pos = line.find_first_not_of('=', pos);
            if (pos == std::string::npos || !common::GetToken(line, pos, common::cValueSeparators, oldValue)) break;
            if (key == name || key == "!" + name) {
                // The key is written back as found, so a "!"-marked definition keeps its mark.
                std::string pair = key + "=" + FormatValue(value);
                line.replace(start, pos - start, pair);
                return;
            }
        }
    }
    // When no line of the namespace holds the name, the pair goes on a new line at the end of the
    // file.
    AppendLine(nameSpace, {{name, value}});
}

void CNetdConfigFile::AppendLine(const std::string& nameSpace,
                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string line = nameSpace;
    for (const auto& [name, value] : pairs) line += " " + name + "=" + FormatValue(value);
    m_Lines.push_back(line);
}

void CNetdConfigFile::Save() const {
    Check();
    WriteFileAtomically(m_Path, Text());
}

void CNetdConfigFile::Check() const {
    // The limit is checked first because reading stops at cuMaxLineLength; a line of exactly that
    // length already fails.
    for (const std::string& line : m_Lines)
        if (line.size() >= common::CHierarchicalNamedArgs::cuMaxLineLength)
            throw common::CRuntimeError(m_Path + ": a line would be " + std::to_string(line.size()) +
                                        " characters long, beyond what the reader takes: " + line.substr(0, 60) +
                                        "...");
    // Throws the reader's exception for text that does not load.
    LoadNetdConfigText(Text(), m_Path);
}

std::string CNetdConfigFile::FormatValue(const std::string& value) {
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw common::CRuntimeError("A value of netd.cfg cannot hold control characters", common::cStaticText);
    // The reader takes a value that starts with "#" for a comment, even quoted.
    if (!value.empty() && value[0] == '#')
        throw common::CRuntimeError("A value of netd.cfg cannot start with '#': " + value);
    // "%PATH%" becomes "%%PATH%"; only a leading "%" is doubled.
    std::string text = !value.empty() && value[0] == '%' ? "%" + value : value;
    bool bSingle = text.find('\'') != std::string::npos;
    bool bDouble = text.find('"') != std::string::npos;
    // "abc" stays as it is; "" and "a b" fall through and become '' and 'a b'.
    if (!text.empty() && !bSingle && !bDouble && text.find_first_of(" \t") == std::string::npos) return text;
    if (!bSingle) return "'" + text + "'";
    // "it's" becomes "it's" in double quotes, since single quotes cannot enclose it.
    if (!bDouble) return "\"" + text + "\"";
    throw common::CRuntimeError("A value of netd.cfg cannot hold both kinds of quote: " + value);
}

}  // namespace netd
