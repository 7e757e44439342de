// Helpers of the package tests: hand-made packages (including broken ones the
// writer refuses to make), snapshots of directory trees, messages of thrown
// errors.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/ByteIO.h"

#include "support/TestSupport.h"

namespace pkgtest {

// One entry laid out by BuildRawPkg: every piece becomes one chunk.
struct CRawEntry {
    std::string m_Name;
    std::vector<std::string> m_Pieces;
};

inline std::string Deflate(const std::string& data, int level) {
    std::vector<uint8_t> out(compressBound(uLong(data.size())));
    uLongf length = uLongf(out.size());
    compress2(out.data(), &length, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), level);
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

// A package holding the entries in the given file order.
inline std::string BuildRawPkg(const std::vector<CRawEntry>& entries, int level = 6) {
    common::CByteWriter data;
    common::CByteWriter toc;
    for (const CRawEntry& entry : entries) {
        uint32_t offset = uint32_t(data.Bytes().size());
        uint32_t stored = 0;
        uint32_t total = 0;
        for (const std::string& piece : entry.m_Pieces) {
            std::string chunk = Deflate(piece, level);
            data.LE32(uint32_t(chunk.size()));
            data.Append(chunk);
            stored += uint32_t(chunk.size());
            total += uint32_t(piece.size());
        }
        toc.Append(entry.m_Name);
        toc.U8(0);
        for (uint32_t v : {total, stored, offset, uint32_t(entry.m_Name.size() + 1)}) toc.LE32(v);
    }
    data.Append(toc.Bytes().data(), toc.Bytes().size());
    data.U8(0);
    data.LE32(uint32_t(level));
    data.LE32(uint32_t(entries.size()));
    return std::string(data.Bytes().begin(), data.Bytes().end());
}

inline void PutLE32(std::string& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(v >> (8 * i));
}

// Every file below root (relative name -> content) and every directory
// (name -> "<dir>"), to show that nothing changed.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    for (auto& item : fs::recursive_directory_iterator(root)) {
        std::string name = item.path().lexically_relative(root).generic_string();
        if (item.is_directory()) {
            files[name] = "<dir>";
        } else {
            std::string content;
            if (FILE* f = std::fopen(item.path().string().c_str(), "rb")) {
                char buffer[4096];
                size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
                std::fclose(f);
            }
            files[name] = content;
        }
    }
    return files;
}

using korvotest::MessageOf;

}  // namespace pkgtest
