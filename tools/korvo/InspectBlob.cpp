// korvo inspect registry FILE / korvo inspect blob FILE: print a blob registry
// or any blob image as an indented tree.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "Commands.h"
#include "blob/CBlobRegistry.h"
#include "blob/CMultiFieldBlob.h"
#include "core/ByteIO.h"

namespace {

using common::CMultiFieldBlob;

// Deeper nesting is printed as data: a hostile file must not exhaust the stack.
constexpr int ciMaxDepth = 64;

// Two spaces for each level of depth.
std::string Indent(int depth) { return std::string(size_t(depth) * 2, ' '); }

// Prints the key's name, then its values one level deeper, then each subkey by recursion.
void PrintKey(common::IKey& key, int depth) {
    std::printf("%s[%s]\n", Indent(depth).c_str(), korvo::Printable(key.GetName()).c_str());
    for (auto it = key.ValuesBegin(), end = key.ValuesEnd(); it != end; ++it) {
        common::CRegistryValue value = *it;
        std::string text = value.Text();
        // Only string values are passed through Printable; other types are printed exactly as
        // Text() formats them.
        if (value.uType == common::eRegistryValueString) text = korvo::Printable(text);
        std::printf("%s%s = %s\n", Indent(depth + 1).c_str(), korvo::Printable(value.name).c_str(), text.c_str());
    }
    for (auto it = key.SubKeysBegin(), end = key.SubKeysEnd(); it != end; ++it) {
        // A subkey that would sit at depth 64 or more is named but not opened; for example, the
        // children of a key at depth 63 are listed only by name.
        if (depth + 1 >= ciMaxDepth) {
            std::printf("%s[%s] (nested too deeply, not shown)\n", Indent(depth + 1).c_str(), korvo::Printable(*it).c_str());
            continue;
        }
        // OpenSubKey returns a KeyPtr that is dereferenced for the recursive call.
        PrintKey(*key.OpenSubKey(*it), depth + 1);
    }
}

int InspectRegistry(const std::string& file) {
    // Read-only: inspecting never creates, changes or needs write access to a registry.
    common::CBlobRegistry registry(file, true, 1000, true);
    common::KeyPtr top = registry.OpenKey("");
    PrintKey(*top, 0);
    return 0;
}

// A field's data is shown as a nested blob when it is exactly one complete
// plaintext or compressed image.
bool IsNestedImage(const uint8_t* p, uint32_t length) {
    // Rejects data shorter than a blob header, or whose first two bytes are not the format code
    // followed by the plaintext or zlib marker.
    if (length < CMultiFieldBlob::cuSizeOfBlobHeader || p[0] != CMultiFieldBlob::cu8BinaryFormatCode) return false;
    if (p[1] != CMultiFieldBlob::ePlaintext && p[1] != CMultiFieldBlob::eZLibCompressed) return false;
    // The two 32-bit header fields are added in 64 bits so the sum cannot wrap. The image must
    // fill the field exactly, so data with trailing bytes or a cut-off image stays plain data.
    uint64_t declared = uint64_t(common::LoadLE32(p + 2)) + common::LoadLE32(p + 6);
    if (declared != length) return false;
    try {
        // A full parse is the last test; any exception it throws means the bytes are printed as
        // data instead.
        CMultiFieldBlob probe(CMultiFieldBlob::eCopyOnWrite, p, length, 0, 0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string FieldNameText(const CMultiFieldBlob::TField& field) {
    // A name exactly four bytes long is shown as a little-endian number; any other length is shown
    // quoted and escaped.
    if (field.uNameLength == 4) return std::to_string(common::LoadLE32(field.pName));
    return "\"" + korvo::Printable(std::string(field.Name())) + "\"";
}

std::string DataText(const uint8_t* p, uint32_t length) {
    common::CRegistryValue value;
    value.data.assign(p, p + length);
    // Data counts as text only if it ends in a NUL and every byte before that is printable ASCII;
    // for example, "ab\0" is text.
    bool text = length > 0 && p[length - 1] == 0;
    for (uint32_t i = 0; text && i + 1 < length; ++i) text = p[i] >= 0x20 && p[i] < 0x7f;
    // A single NUL byte fails this test and falls through to the binary form.
    if (text && length > 1) {
        value.uType = common::eRegistryValueString;
        return korvo::Printable(value.Text());
    }
    // Non-text data four bytes long is shown as a number; any other length is shown as binary.
    value.uType = length == 4 ? common::eRegistryValueNumber : common::eRegistryValueBinary;
    return value.Text();
}

void PrintBlob(CMultiFieldBlob& blob, int depth) {
    for (auto it = blob.begin(), end = blob.end(); it != end; ++it) {
        CMultiFieldBlob::TField field = *it;
        std::string name = FieldNameText(field);
        // The depth check comes first, so once the limit is reached a nested image is printed as
        // raw data and recursion stops.
        if (depth + 1 < ciMaxDepth && IsNestedImage(field.pData, field.uDataLength)) {
            CMultiFieldBlob child(CMultiFieldBlob::eCopyOnWrite, field.pData, field.uDataLength, 0, 0);
            std::printf("%s%s: (blob, %u fields)\n", Indent(depth).c_str(), name.c_str(), child.GetNumFields());
            PrintBlob(child, depth + 1);
        } else {
            std::printf("%s%s = %s\n", Indent(depth).c_str(), name.c_str(), DataText(field.pData, field.uDataLength).c_str());
        }
    }
}

int InspectBlob(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // CMultiFieldBlob takes a 32-bit length, so a larger file is rejected before that length is
    // cut down.
    if (bytes.size() > UINT32_MAX) throw std::runtime_error(file + " is too large to be a blob");
    try {
        CMultiFieldBlob blob(CMultiFieldBlob::eMakeCopyOfSerializedBlob, bytes.data(), uint32_t(bytes.size()), 7, 0);
        // The second byte of the file is printed as the format character; a file of one byte or
        // less shows '?'.
        char format = char(bytes.size() > 1 ? bytes[1] : '?');
        std::printf("blob: format '%c', %u bytes, %u fields\n", format, uint32_t(bytes.size()), blob.GetNumFields());
        PrintBlob(blob, 1);
    } catch (const CMultiFieldBlob::CBlobException& e) {
        throw std::runtime_error(file + " is not a blob: " + e.what());
    }
    return 0;
}

// The file names are static because each callback runs after parsing, by which time this setup
// lambda has returned.
korvo::CCommandRegistrar s_Inspect("inspect", [](CLI::App& inspect, int& exitCode) {
    static std::string s_RegistryFile, s_BlobFile;
    auto* registry = inspect.add_subcommand("registry", "Print a blob registry file as a tree of keys and values");
    registry->add_option("FILE", s_RegistryFile, "Registry file, e.g. ClientRegistry.blob")->required();
    registry->callback([&exitCode] { exitCode = InspectRegistry(s_RegistryFile); });
    auto* blob = inspect.add_subcommand("blob", "Print any blob image as a tree of fields");
    blob->add_option("FILE", s_BlobFile, "File holding one blob image")->required();
    blob->callback([&exitCode] { exitCode = InspectBlob(s_BlobFile); });
});

}  // namespace
