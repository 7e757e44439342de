// The block file korvo-netd keeps beside a stored depot file
// (files/<id>.blocks), made and taken apart here on their own, from the
// layout alone, so that the tests check korvo-netd's writer and reader
// against a second reading of the format:
//
//   "KVBK", u32 version 1, u32 block size 32768, u32 zlib level, u64 file
//   size, u32 block count, u32 0, u64 offsets[count + 1], the zlib streams
//   (little-endian).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ByteIO.h"

namespace blockfiletest {

constexpr size_t cuBlock = 32768;
constexpr size_t cuHeaderSize = 32;
// Byte offset of a header field or of offsets[i].
constexpr size_t cuSizeField = 16;
inline size_t OffsetField(size_t i) { return cuHeaderSize + 8 * i; }

// One zlib stream of bytes at a level, as compress2 makes it.
inline std::string Deflate(const std::string& bytes, int iLevel) {
    std::string out(compressBound(bytes.size()), '\0');
    uLongf n = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), iLevel);
    out.resize(n);
    return out;
}

// The block file of content whose streams are made at iLevel.
inline std::string MakeBlockFile(const std::string& content, int iLevel) {
    const size_t uCount = (content.size() + cuBlock - 1) / cuBlock;
    common::CByteWriter w;
    w.Append("KVBK");
    w.LE32(1);
    w.LE32(cuBlock);
    w.LE32(static_cast<uint32_t>(iLevel));
    w.LE64(content.size());
    w.LE32(static_cast<uint32_t>(uCount));
    w.LE32(0);
    std::string streams;
    uint64_t u64At = OffsetField(uCount + 1);
    for (size_t i = 0; i < uCount; ++i) {
        w.LE64(u64At + streams.size());
        streams += Deflate(content.substr(i * cuBlock, cuBlock), iLevel);
    }
    w.LE64(u64At + streams.size());
    return std::string(w.Bytes().begin(), w.Bytes().end()) + streams;
}

struct CBlockFileImage {
    uint32_t uVersion = 0, uBlockSize = 0, uLevel = 0, uCount = 0;
    uint64_t u64Size = 0;
    std::vector<std::string> streams;
};

// The fields and streams of a block file; nullopt when its table does not
// run from the end of the header to the end of the file in ascending order.
inline std::optional<CBlockFileImage> ParseBlockFile(const std::string& image) {
    CBlockFileImage r;
    const auto* p = reinterpret_cast<const uint8_t*>(image.data());
    common::CByteReader in(p, image.size());
    const uint8_t* pMagic = nullptr;
    uint32_t uReserved = 1;
    if (!in.ReadBytes(4, pMagic) || std::string(pMagic, pMagic + 4) != "KVBK" || !in.ReadLE32(r.uVersion) ||
        !in.ReadLE32(r.uBlockSize) || !in.ReadLE32(r.uLevel) || !in.ReadLE64(r.u64Size) || !in.ReadLE32(r.uCount) ||
        !in.ReadLE32(uReserved) || uReserved != 0)
        return std::nullopt;
    std::vector<uint64_t> offsets(size_t(r.uCount) + 1);
    for (uint64_t& u64 : offsets)
        if (!in.ReadLE64(u64)) return std::nullopt;
    if (offsets.front() != OffsetField(r.uCount + 1) || offsets.back() != image.size()) return std::nullopt;
    for (size_t i = 0; i < r.uCount; ++i) {
        if (offsets[i + 1] < offsets[i]) return std::nullopt;
        r.streams.push_back(image.substr(offsets[i], offsets[i + 1] - offsets[i]));
    }
    return r;
}

// A zlib stream inflated as the client does (at most one block); nullopt
// when zlib fails.
inline std::optional<std::string> Inflate(const std::string& stream) {
    std::string out(cuBlock, '\0');
    uLongf n = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(stream.data()),
                   stream.size()) != Z_OK)
        return std::nullopt;
    out.resize(n);
    return out;
}

}  // namespace blockfiletest
