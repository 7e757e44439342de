/*
 * Implements the pkg create and pkg publish subcommands. AddPkgCommands binds the command-line
 * options into one static option set. RunPkgCommand, called after parsing, runs whichever
 * subcommand was chosen. Publishing first checks the name and the source and loads any existing
 * netd.cfg. It then writes ROOT/content/NAME_VERSION.pkg and signs it with the instance private
 * key, checking the signature against the public key before the signature file is written. Only
 * then is netd.cfg rewritten to announce the version, so netd.cfg names a version only after its
 * package and signature are on disk.
 */
#include "publish/PkgCommands.h"

#include <cstdio>
#include <sstream>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "core/CRuntimeError.h"
#include "formats/CPkgWriter.h"
#include "platform/FileSystem.h"
#include "publish/ContentFiles.h"
#include "publish/RootKeyFiles.h"
#include "server/NetdConfigKeys.h"
#include "server/NetdConfigValues.h"
#include "server/WholeFiles.h"

namespace netd {

namespace {

struct CPkgOptions {
    std::string out;
    std::vector<std::string> inputs;
    std::string root;
    std::string name;
    uint32_t uVersion = 0;
    std::string fromPkg;
    int iLevel = common::ciPkgDefaultCompressionLevel;
    CLI::App* pCreate = nullptr;
    CLI::App* pPublish = nullptr;
};

// Static so the addresses AddPkgCommands hands to the parser stay valid until RunPkgCommand reads
// the parsed values.
CPkgOptions& Options() {
    static CPkgOptions s_Options;
    return s_Options;
}

// Splits on any run of whitespace, so a rewritten config line loses its original spacing.
// JoinWords puts back single spaces.
std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string JoinWords(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

int Create(const CPkgOptions& o) {
    common::WritePackage(o.out, o.inputs, o.iLevel);
    std::printf("Wrote %s\n", o.out.c_str());
    return 0;
}

int Publish(const CPkgOptions& o) {
    if (o.name.empty() || !IsServableFileName(o.name)) throw common::CRuntimeError("Invalid package name: " + o.name);
    // Exactly one source is required: giving neither INPUT nor --from-pkg throws, and so does
    // giving both.
    if (o.fromPkg.empty() == o.inputs.empty()) throw common::CRuntimeError("Give either INPUT... or --from-pkg FILE", common::cStaticText);
    // A netd.cfg that does not check stops the publish before anything is
    // stored, not after the package is.
    if (platform::FileExists(o.root + "/" + cszNetdConfigFile)) LoadNetdConfigFile(o.root);
    const std::string directory = o.root + "/" + cszContentDirectory;
    if (!platform::CreateDirectories(directory)) throw common::CRuntimeError("Cannot create " + directory);
    // Name Tool with version 3 under ROOT gives ROOT/content/Tool_3.pkg.
    const std::string file = directory + "/" + o.name + "_" + std::to_string(o.uVersion) + ".pkg";
    if (!o.fromPkg.empty()) {
        // An existing package is copied byte for byte through the atomic write rather than
        // rebuilt.
        std::vector<uint8_t> bytes = ReadWholeFile(o.fromPkg);
        WriteFileAtomically(file, std::string(bytes.begin(), bytes.end()));
    } else {
        common::WritePackage(file, o.inputs, o.iLevel);
    }
    SignFileWithInstanceKey(o.root, file);
    AnnounceCustomPackageVersion(o.root, o.name, o.uVersion);
    std::printf("Published %s (signed, announced as %s=%u in %s/%s)\n", file.c_str(), o.name.c_str(), o.uVersion,
                o.root.c_str(), cszNetdConfigFile);
    return 0;
}

}  // namespace

void SignFileWithInstanceKey(const std::string& root, const std::string& file) {
    std::vector<uint8_t> der = ReadWholeFile(root + "/" + cszInstancePrivateKeyFile);
    CryptoPP::RSA::PrivateKey key;
    try {
        CryptoPP::ByteQueue queue;
        queue.Put(der.data(), der.size());
        queue.MessageEnd();
        // The library throws on bytes that are not a valid key, and that is turned into an error
        // naming the key file.
        key.BERDecode(queue);
    } catch (const CryptoPP::Exception&) {
        throw common::CRuntimeError(root + "/" + cszInstancePrivateKeyFile + " is not a DER-encoded RSA private key");
    }
    std::vector<uint8_t> data = ReadWholeFile(file);
    CryptoPP::AutoSeededRandomPool rng;
    // PKCS #1 v1.5 signature over the SHA-1 of the whole file. The source owns and frees the
    // filter and sink chained to it.
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(key);
    std::string signature;
    CryptoPP::ArraySource(data.data(), data.size(), true,
                          new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(signature)));
    // Check against the public half the config server hands out, so a root
    // whose key files do not match is caught here rather than by clients.
    std::vector<uint8_t> publicDer = ReadWholeFile(root + "/" + cszInstancePublicKeyFile);
    CryptoPP::RSA::PublicKey publicKey;
    CryptoPP::ByteQueue queue;
    queue.Put(publicDer.data(), publicDer.size());
    queue.MessageEnd();
    publicKey.BERDecode(queue);
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(publicKey);
    if (!verifier.VerifyMessage(data.data(), data.size(), reinterpret_cast<const uint8_t*>(signature.data()),
                                signature.size()))
        throw common::CRuntimeError("The instance key files of " + root + " do not belong together");
    // Written only after verification passed; for Tool_3.pkg the companion file is
    // Tool_3.pkg_rsa_signature.
    WriteFileAtomically(file + cszSignatureSuffix, signature);
}

void AnnounceCustomPackageVersion(const std::string& root, const std::string& name, uint32_t uVersion) {
    const std::string path = root + "/" + cszNetdConfigFile;
    std::string text;
    if (platform::FileExists(path)) {
        std::vector<uint8_t> bytes = ReadWholeFile(path);
        text.assign(bytes.begin(), bytes.end());
        // Loaded before editing, so a config that does not load stops here and is never rewritten.
        LoadNetdConfigText(text, path);
    }
    const std::string pair = name + "=" + std::to_string(uVersion);
    std::istringstream in(text);
    std::string result;
    bool bSet = false;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words = SplitWords(line);
        if (!words.empty() && words[0] == "CustomPackageVersions") {
            bool bReplaced = false;
            for (size_t i = 1; i < words.size(); ++i)
                if (words[i].rfind(name + "=", 0) == 0 || words[i].rfind("!" + name + "=", 0) == 0) {
                    words[i] = pair;
                    bReplaced = true;
                }
            // With no match the pair is appended, so "CustomPackageVersions Other=5" becomes
            // "CustomPackageVersions Other=5 Tool=3". Every such line gets the pair.
            if (!bReplaced) words.push_back(pair);
            line = JoinWords(words);
            bSet = true;
        } else if (!words.empty() && words[0].rfind(name + "=", 0) == 0) {
            continue;  // a root-level value would win over the line above
        }
        result += line + "\n";
    }
    // Without any CustomPackageVersions line, a new one is added at the end. getline also gives
    // the last line a line feed if it lacked one.
    if (!bSet) result += "CustomPackageVersions " + pair + "\n";
    LoadNetdConfigText(result, path);  // what serve would refuse is never written
    WriteFileAtomically(path, result);
}

CLI::App* AddPkgCommands(CLI::App& app) {
    CPkgOptions& o = Options();
    CLI::App* pkg = app.add_subcommand("pkg", "Build package archives and publish custom packages into a network root");
    // Exactly one of create or publish must be given, which RunPkgCommand relies on.
    pkg->require_subcommand(1);
    o.pCreate = pkg->add_subcommand("create", "Write a package archive of the files below each INPUT");
    o.pCreate->add_option("OUT", o.out, "Package file to write")->required();
    o.pCreate->add_option("INPUT", o.inputs, "Directories (walked recursively) or files")->required();
    o.pCreate->add_option("--level", o.iLevel, "zlib compression level 0-9")->check(CLI::Range(0, 9));

    o.pPublish = pkg->add_subcommand(
        "publish", "Build ROOT/content/NAME_VERSION.pkg, sign it with the instance key and announce VERSION in netd.cfg");
    o.pPublish->add_option("ROOT", o.root, "Network root directory")->required();
    o.pPublish->add_option("NAME", o.name, "Package name (the updater's own: KorvoAPIUpdater)")->required();
    o.pPublish->add_option("VERSION", o.uVersion, "Version number to announce")->required();
    o.pPublish->add_option("INPUT", o.inputs, "Directories (walked recursively) or files");
    o.pPublish->add_option("--from-pkg", o.fromPkg, "Publish this existing package file instead of building one");
    o.pPublish->add_option("--level", o.iLevel, "zlib compression level 0-9")->check(CLI::Range(0, 9));
    return pkg;
}

int RunPkgCommand() {
    CPkgOptions& o = Options();
    // Valid only after AddPkgCommands and a successful parse. A parsed create runs Create;
    // anything else is publish, since pkg needs exactly one subcommand.
    if (*o.pCreate) return Create(o);
    return Publish(o);
}

}  // namespace netd
