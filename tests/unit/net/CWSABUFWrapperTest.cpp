/*
 * Unit tests of CWSABUFWrapper and the raw-buffer helpers, run without sockets. CPiecedStream
 * stands in for a peer: it copies bytes into the wrapper's current receive area and calls
 * CompleteReceive, and its cuts limit how much one receive may deliver. The tests cover big-endian
 * appends and buffer growth, the protocol errors from short extractions and bad length prefixes,
 * assembly of length-prefixed messages over every split, reuse of bytes left over after a message,
 * and an external receive area. Every receive sequence follows one order: prepare, receive until
 * done, extract, then FinishedExtracting.
 */
#include "net/CWSABUFWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/CRuntimeError.h"
#include "net/RawBuffer.h"
#include "unit/net/NetTestUtil.h"
#include "unit/net/ScriptedPeer.h"

using namespace common;
using korvotest::ExpectThrowStartsWith;
using korvotest::LengthPrefixed;

namespace {

// Builds the string with an explicit length, so appended NUL bytes such as the 0x00 of a u16
// length stay in the comparison.
std::string Appended(const CWSABUFWrapper& w) {
    return std::string(reinterpret_cast<const char*>(w.GetAppendedData()), w.GetAppendedSize());
}

// A stream of bytes that arrives in fixed pieces, like a socket whose peer
// wrote them one piece at a time: one receive never crosses a piece boundary.
class CPiecedStream {
public:
    CPiecedStream(std::string bytes, std::vector<size_t> cuts) : m_Bytes(std::move(bytes)), m_Cuts(std::move(cuts)) {}

    // One receive into the wrapper's current area; returns whether the
    // prepared receive is complete.
    bool ReceiveOnce(CWSABUFWrapper& w) {
        // This is the area the wrapper wants filled next. Its len caps what a single delivery may
        // copy.
        const CWSABUF& area = w.GetCurrentWSABUF();
        // The first cut beyond the current position bounds this delivery, and with no such cut the
        // end of the stream does. For example, cuts {1,2,3} at m_Pos 1 give a boundary of 2.
        size_t boundary = m_Bytes.size();
        for (size_t cut : m_Cuts)
            if (cut > m_Pos) {
                boundary = cut;
                break;
            }
        // Delivers as much as both the area and the current piece allow, so one receive may stop
        // short of either one.
        size_t n = std::min<size_t>(area.len, boundary - m_Pos);
        EXPECT_GT(n, 0u) << "receive with nothing to deliver";
        // Throwing here stops ReceiveAll from looping forever when the wrapper asks for more than
        // the stream holds.
        if (n == 0) throw std::runtime_error("stream exhausted");
        std::memcpy(area.buf, m_Bytes.data() + m_Pos, n);
        m_Pos += n;
        // The result reports whether the prepared receive is now complete. ReceiveAll loops on
        // this result.
        return w.CompleteReceive(static_cast<uint32_t>(n));
    }
    void ReceiveAll(CWSABUFWrapper& w) {
        // IsReceivePending is checked first, so a receive the wrapper no longer waits on never
        // reaches ReceiveOnce, where a zero-length delivery would throw.
        while (w.IsReceivePending() && !ReceiveOnce(w)) {
        }
    }
    // True once every byte has been delivered. Tests use it to show that no byte was left
    // undelivered.
    bool Exhausted() const { return m_Pos == m_Bytes.size(); }

private:
    std::string m_Bytes;
    // Offsets where pieces end. ReceiveOnce takes the first offset above m_Pos, so the list must
    // be in ascending order.
    std::vector<size_t> m_Cuts;
    // Offset of the next byte to deliver.
    size_t m_Pos = 0;
};

// Runs the whole cycle for one length-prefixed message. A non-zero result from the prepare means
// the message is already whole in the buffer. Zero means it must be received first, after which
// its size is read. FinishedExtracting then releases the message so the next one can be prepared.
std::string ReceiveLengthPrefixed(CWSABUFWrapper& w, CPiecedStream& stream) {
    uint32_t len = w.PrepareToReceiveLengthPrefixedMsg();
    if (len == 0) {
        stream.ReceiveAll(w);
        len = w.GetSizeOfLengthPrefixedMsg();
    }
    std::string body(len, '\0');
    w.ExtractNext(body.data(), len);
    w.FinishedExtracting();
    return body;
}

}  // namespace

TEST(CWSABUFWrapper, AppendsBigEndianAndGrowsKeepingContent) {
    CWSABUFWrapper w(0);  // allocated on the first append, exactly as needed
    w.AppendU8(0xAB);
    EXPECT_EQ(w.GetSizeOfDataBuffer(), 1u);
    w.AppendU16(0x1234);
    w.AppendU32(0x01020304);
    w.AppendString("hi");
    EXPECT_EQ(Appended(w), std::string("\xAB\x12\x34\x01\x02\x03\x04\x00\x02hi", 11));
    // Growth: bytes in use + need + half the old size.
    EXPECT_EQ(w.GetSizeOfDataBuffer(), 13u);  // 1, then 1+2+0, 3+4+1, 7+2+4
    std::string expected = Appended(w);
    // A thousand more appends force repeated growth. Each value is also written big-endian into
    // expected, which shows that earlier content survived every reallocation.
    for (int i = 0; i < 1000; ++i) {
        w.AppendU32(0xA0B0C0D0u + i);
        uint8_t be[4] = {uint8_t((0xA0B0C0D0u + i) >> 24), uint8_t((0xA0B0C0D0u + i) >> 16), uint8_t((0xA0B0C0D0u + i) >> 8),
                         uint8_t(0xA0B0C0D0u + i)};
        expected.append(reinterpret_cast<char*>(be), 4);
    }
    EXPECT_EQ(Appended(w), expected);

    // Reset keeps the allocation.
    uint32_t size = w.GetSizeOfDataBuffer();
    w.Reset();
    EXPECT_EQ(w.GetState(), CWSABUFWrapper::eReset);
    EXPECT_EQ(w.GetSizeOfDataBuffer(), size);
    // AppendGap returns writable space of the given size that already counts as appended data.
    uint8_t* gap = w.AppendGap(3);
    std::memcpy(gap, "xyz", 3);
    EXPECT_EQ(Appended(w), "xyz");
}

TEST(CWSABUFWrapper, ExtractionShortfallsAreProtocolErrors) {
    // Each extractor on a message holding fewer bytes than it needs.
    struct CCase {
        const char* pszName;
        uint32_t uBytes;
        std::function<void(CWSABUFWrapper&)> extract;
        const char* pszError;
    };
    const CCase cases[] = {
        {"u8", 0, [](CWSABUFWrapper& w) { w.ExtractNextU8(); }, "ProtocolError - Not enough data for ExtractNext(u8)"},
        {"u16", 1, [](CWSABUFWrapper& w) { w.ExtractNextU16(); }, "ProtocolError - Not enough data for ExtractNext(u16)"},
        {"u32", 3, [](CWSABUFWrapper& w) { w.ExtractNextU32(); }, "ProtocolError - Not enough data for ExtractNext(u32)"},
        {"ptr", 4, [](CWSABUFWrapper& w) { char b[5]; w.ExtractNext(b, 5); },
         "ProtocolError - Not enough data for ExtractNext(ptr,len)"},
        {"gap", 4, [](CWSABUFWrapper& w) { w.ExtractGap(5); }, "ProtocolError - Not enough data for ExtractGap()"},
        {"unconsumed", 1, [](CWSABUFWrapper& w) { w.FinishedExtracting(); }, "ProtocolError - Message not fully consumed"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each case gets a fresh wrapper and receives exactly uBytes, which is one unit short of
        // what its extractor needs.
        CWSABUFWrapper w(16);
        w.PrepareToReceive(c.uBytes);
        CPiecedStream stream(std::string(c.uBytes, '\x7F'), {});
        stream.ReceiveAll(w);
        w.CompleteReceive(0);
        // In the "unconsumed" case nothing is read from the one-byte message, so
        // FinishedExtracting itself must refuse it.
        ExpectThrowStartsWith<CRuntimeError>([&] { c.extract(w); }, c.pszError);
    }

    CWSABUFWrapper w(16);
    w.PrepareToReceive(7);
    // Cuts {1,2,3} make the seven bytes arrive as pieces of 1, 1, 1 and 4 bytes. The u32 therefore
    // spans piece boundaries yet is still read whole.
    CPiecedStream stream(std::string("\x01\x02\x03\x04\x05\x06\x07", 7), {1, 2, 3});
    stream.ReceiveAll(w);
    EXPECT_EQ(w.GetState(), CWSABUFWrapper::eDoneReceive);
    // Extraction is big-endian and sequential. Reading 4+2+1 bytes consumes the message exactly,
    // which lets FinishedExtracting return the wrapper to eReset.
    EXPECT_EQ(w.ExtractNextU32(), 0x01020304u);
    EXPECT_EQ(w.ExtractNextU16(), 0x0506u);
    EXPECT_EQ(w.ExtractNextU8(), 0x07u);
    w.FinishedExtracting();
    EXPECT_EQ(w.GetState(), CWSABUFWrapper::eReset);
}

// Three messages (one as long as the buffer) arriving in every split into
// one, two and three pieces, and one byte at a time: each is assembled
// intact and nothing is lost between them.
TEST(CWSABUFWrapper, LengthPrefixedMessagesSurviveEverySplit) {
    // The 16-byte body is exactly as long as the 16-byte wrapper used below.
    const std::vector<std::string> bodies{"hello", "0123456789abcdef", "x"};
    std::string stream;
    for (const auto& b : bodies) stream += LengthPrefixed(b);
    const size_t n = stream.size();

    // The list starts with no cuts, which delivers the whole stream in one piece. A cut at every
    // byte, every single cut and every pair of cuts follow. The stream is 9+20+5 = 34 bytes,
    // giving 1+1+33+528 = 563 splits.
    std::vector<std::vector<size_t>> splits{{}};
    std::vector<size_t> eachByte;
    for (size_t i = 1; i < n; ++i) eachByte.push_back(i);
    splits.push_back(eachByte);
    for (size_t a = 1; a < n; ++a) {
        splits.push_back({a});
        for (size_t b = a + 1; b < n; ++b) splits.push_back({a, b});
    }
    for (const auto& cuts : splits) {
        std::string name;
        for (size_t c : cuts) name += std::to_string(c) + " ";
        SCOPED_TRACE("cuts: " + name);
        // A fresh wrapper and stream for each split keep the state of one split out of the next.
        CWSABUFWrapper w(16);
        CPiecedStream pieces(stream, cuts);
        // ASSERT ends the split at the first wrong body, because every later message would be read
        // out of alignment.
        for (const auto& body : bodies) ASSERT_EQ(ReceiveLengthPrefixed(w, pieces), body);
        EXPECT_TRUE(pieces.Exhausted());
        EXPECT_EQ(w.GetState(), CWSABUFWrapper::eReset);
    }
}

TEST(CWSABUFWrapper, MessagesFoundAmongLeftoverBytes) {
    std::string stream = LengthPrefixed("ab") + LengthPrefixed("cde") + std::string("\x00\x00", 2);
    CWSABUFWrapper w(64);
    // Two framed messages are followed by 00 00 00 01 and 'f'. These later serve as a u32 of value
    // 1 and as a u8.
    CPiecedStream pieces(stream + std::string("\x00\x01", 2) + "f", {});
    // Zero, because nothing is buffered yet and the message must first be received.
    EXPECT_EQ(w.PrepareToReceiveLengthPrefixedMsg(), 0u);
    EXPECT_EQ(w.GetState(), CWSABUFWrapper::ePreparingToReceiveLengthPrefixedMsg);
    // With no cuts and a 64-byte buffer, one receive brings all 16 bytes, which is more than the
    // first message.
    pieces.ReceiveOnce(w);  // everything arrives in one receive
    EXPECT_EQ(w.GetState(), CWSABUFWrapper::eDoneReceiveLengthPrefixedMsg);
    EXPECT_EQ(w.GetSizeOfLengthPrefixedMsg(), 2u);
    w.ExtractGap(2);
    w.FinishedExtracting();
    EXPECT_EQ(w.GetState(), CWSABUFWrapper::eFinishedExtractingLengthPrefixedMsg);

    // The second message is complete already: no receive needed.
    EXPECT_EQ(w.PrepareToReceiveLengthPrefixedMsg(), 3u);
    EXPECT_EQ(w.GetState(), CWSABUFWrapper::eCompleteLengthPrefixedMsgAlreadyInBuffer);
    EXPECT_FALSE(w.IsReceivePending());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.ExtractGap(3)), 3), "cde");
    w.FinishedExtracting();

    // A known-size receive is served from the leftover first.
    EXPECT_FALSE(w.PrepareToReceive(4));
    EXPECT_EQ(w.ExtractNextU32(), 1u);
    w.FinishedExtracting();
    // The state stays eFinishedExtractingLengthPrefixedMsg while 'f' is still left over. It
    // returns to eReset below only once the leftover is used up.
    EXPECT_EQ(w.GetState(), CWSABUFWrapper::eFinishedExtractingLengthPrefixedMsg);
    EXPECT_FALSE(w.PrepareToReceive(1));
    EXPECT_EQ(w.ExtractNextU8(), 'f');
    w.FinishedExtracting();
    EXPECT_EQ(w.GetState(), CWSABUFWrapper::eReset);

    // Part of a known-size receive in the leftover, the rest from the peer.
    CWSABUFWrapper w2(8);
    // With an 8-byte buffer and a cut at 7, the first receive brings the prefix, 'a', 0x11 and
    // 0x22. After the one-byte message, those two bytes remain as leftover.
    CPiecedStream p2(LengthPrefixed("a") + "\x11\x22" + "\x33\x44\x55\x66\x77\x88", {7});
    ReceiveLengthPrefixed(w2, p2);
    // True means the receive is pending. Only two of the eight bytes are buffered, and the
    // remaining six come from the stream.
    EXPECT_TRUE(w2.PrepareToReceive(8));  // does not fit behind the leftover: moved to the start
    p2.ReceiveAll(w2);
    EXPECT_EQ(w2.GetState(), CWSABUFWrapper::eDoneReceive);
    EXPECT_EQ(w2.ExtractNextU32(), 0x11223344u);
    EXPECT_EQ(w2.ExtractNextU32(), 0x55667788u);
    w2.FinishedExtracting();
    EXPECT_TRUE(p2.Exhausted());

    // A known-size receive larger than the buffer grows it first.
    CWSABUFWrapper w3(4);
    // True, because an empty wrapper must receive all ten bytes.
    EXPECT_TRUE(w3.PrepareToReceive(10));
    EXPECT_EQ(w3.GetSizeOfDataBuffer(), 12u);  // 10 + half of 4
    // The cut at 3 delivers the ten bytes as pieces of 3 and 7.
    CPiecedStream p3("0123456789", {3});
    p3.ReceiveAll(w3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w3.ExtractGap(10)), 10), "0123456789");
}

TEST(CWSABUFWrapper, BadLengthPrefixes) {
    // Lengths of 0, 17 (one more than the 16-byte buffer) and 0xFFFFFFFF are each refused.
    const std::pair<const char*, std::string> cases[] = {
        {"zero", std::string("\x00\x00\x00\x00", 4)},
        {"buffer size + 1", std::string("\x00\x00\x00\x11", 4)},
        {"huge", std::string("\xFF\xFF\xFF\xFF", 4)},
    };
    for (const auto& [name, prefix] : cases) {
        SCOPED_TRACE(name);
        CWSABUFWrapper w(16);
        w.PrepareToReceiveLengthPrefixedMsg();
        CPiecedStream stream(prefix + "zz", {2});  // the prefix itself arrives split
        // The error comes out of ReceiveAll once the second piece completes the prefix, before any
        // body byte is waited for.
        ExpectThrowStartsWith<CRuntimeError>([&] { stream.ReceiveAll(w); }, "ProtocolError - Bad message LengthPrefix");
    }
    // Found in left-over bytes, the bad prefix fails when the next receive is prepared.
    CWSABUFWrapper w(16);
    // One receive brings "ok" with a zero prefix behind it. That prefix stays in the leftover
    // until the next prepare examines it.
    CPiecedStream stream(LengthPrefixed("ok") + std::string("\x00\x00\x00\x00", 4), {});
    EXPECT_EQ(ReceiveLengthPrefixed(w, stream), "ok");
    ExpectThrowStartsWith<CRuntimeError>([&] { w.PrepareToReceiveLengthPrefixedMsg(); },
                                         "ProtocolError - Bad message LengthPrefix");
}

TEST(CWSABUFWrapper, ExternalReceiveArea) {
    CWSABUFWrapper w(16);
    char area[6] = {};
    // Receives go straight into area. Cuts {1,4} deliver the six bytes as 1, 3 and 2.
    w.SetExternalReceiveAreaAndSize(area, 6);
    CPiecedStream stream("abcdef", {1, 4});
    stream.ReceiveAll(w);
    EXPECT_EQ(std::string(area, 6), "abcdef");
    EXPECT_EQ(w.GetState(), CWSABUFWrapper::eDoneReceive);

    w.Reset();
    w.AppendU8(1);
    // The append leaves unconsumed data in the buffer, so switching to an external area is
    // refused.
    ExpectThrowStartsWith<CRuntimeError>([&] { w.SetExternalReceiveAreaAndSize(area, 6); },
                                         "CWSABUFWrapper::SetExternalReceiveAreaAndSize: buffer has unconsumed data");
}

TEST(RawBuffer, ExtractorsAndAppendStayInsideTheBuffer) {
    const uint8_t bytes[7] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    // p advances as the Raw helpers extract, and end bounds every read.
    const uint8_t* p = bytes;
    const uint8_t* end = bytes + sizeof bytes;
    EXPECT_EQ(RawExtractNextU32(p, end), 0x01020304u);
    ExpectThrowStartsWith<CRuntimeError>([&] { RawFinishedExtracting(p, end); },
                                         "FinishedExtracting(): More data left in raw buffer");
    // Only 3 bytes remain after the u32, so a second u32 must fail.
    ExpectThrowStartsWith<CRuntimeError>([&] { RawExtractNextU32(p, end); },
                                         "ExtractNext(ptr,len): Not enough data in raw buffer");
    ExpectThrowStartsWith<CRuntimeError>([&] { RawExtractGap(p, end, 4); }, "ExtractGap(): Not enough data in raw buffer");
    EXPECT_EQ(p, bytes + 4);  // a failed extraction moves nothing
    // The 3-byte gap returns a pointer to the first remaining byte (0x05) and leaves p at end, so
    // the finish below succeeds.
    EXPECT_EQ(*RawExtractGap(p, end, 3), 0x05);
    RawFinishedExtracting(p, end);
    // A length that would wrap a pointer sum is still caught.
    ExpectThrowStartsWith<CRuntimeError>([&] { RawExtractGap(p, end, SIZE_MAX); },
                                         "ExtractGap(): Not enough data in raw buffer");

    uint8_t out[5];
    uint8_t* q = out;
    // q advances by what is written. After 3 of the 5 bytes are used, a further 3 fail while 2 fit
    // exactly.
    RawAppend(q, out + 5, "abc", 3);
    ExpectThrowStartsWith<CRuntimeError>([&] { RawAppend(q, out + 5, "xyz", 3); },
                                         "Append(pData,len) Not enough space in raw buffer");
    RawAppend(q, out + 5, "de", 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "abcde");
}
