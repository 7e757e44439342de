#include "net/LengthPrefixedFrame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/CRuntimeError.h"

using namespace common;
using EStatus = CLengthPrefixedFrame::EStatus;

namespace {

// u32 big-endian length, then the body.
std::vector<uint8_t> Frame(uint32_t uLength, const std::string& body) {
    std::vector<uint8_t> bytes(4 + body.size());
    for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(uLength >> (24 - 8 * i));
    for (size_t i = 0; i < body.size(); ++i) bytes[4 + i] = uint8_t(body[i]);
    return bytes;
}

}  // namespace

TEST(LengthPrefixedFrame, EveryShorterPrefixOfAFrameNeedsMoreAndTheWholeIsWhole) {
    const std::vector<uint8_t> frame = Frame(5, "hello");
    for (size_t uSize = 0; uSize < frame.size(); ++uSize) {
        SCOPED_TRACE(uSize);
        const CLengthPrefixedFrame seen = ExamineLengthPrefixedFrame(frame.data(), uSize, 5);
        EXPECT_EQ(seen.eStatus, EStatus::eNeedMore);
        // The length is known from the fourth byte on, before the body is there.
        EXPECT_EQ(seen.uLength, uSize < 4 ? 0u : 5u);
        EXPECT_EQ(WholeLengthPrefixedFrame(frame.data(), uSize, 5), 0u);
    }
    const CLengthPrefixedFrame whole = ExamineLengthPrefixedFrame(frame.data(), frame.size(), 5);
    EXPECT_EQ(whole.eStatus, EStatus::eWhole);
    EXPECT_EQ(whole.Size(), 9u);
    EXPECT_EQ(WholeLengthPrefixedFrame(frame.data(), frame.size(), 5), 9u);
}

TEST(LengthPrefixedFrame, BytesOfTheNextFrameAreNotCounted) {
    std::vector<uint8_t> stream = Frame(2, "ab");
    for (uint8_t b : Frame(3, "cde")) stream.push_back(b);
    EXPECT_EQ(WholeLengthPrefixedFrame(stream.data(), stream.size(), 16), 6u);
    EXPECT_EQ(WholeLengthPrefixedFrame(stream.data() + 6, stream.size() - 6, 16), 7u);
}

TEST(LengthPrefixedFrame, LengthsOutsideOneToTheMaximumAreMalformed) {
    struct CCase {
        const char* name;
        uint32_t uLength;
        uint32_t uMax;
        EStatus eExpected;
    };
    const CCase cases[] = {
        {"zero", 0, 256, EStatus::eMalformed},
        {"one", 1, 256, EStatus::eWhole},
        {"the maximum", 256, 256, EStatus::eNeedMore},
        {"one above the maximum", 257, 256, EStatus::eMalformed},
        {"far above the maximum", 0xFFFFFFFFu, 256, EStatus::eMalformed},
        // The largest length with the largest maximum: judged without any
        // size overflowing, and not whole with a few bytes.
        {"largest of all", 0xFFFFFFFFu, 0xFFFFFFFFu, EStatus::eNeedMore},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> frame = Frame(c.uLength, "x");  // one byte of body
        const CLengthPrefixedFrame seen = ExamineLengthPrefixedFrame(frame.data(), frame.size(), c.uMax);
        EXPECT_EQ(seen.eStatus, c.eExpected);
        // A malformed frame still tells its length, for a role's own message.
        EXPECT_EQ(seen.uLength, c.uLength);
        if (seen.eStatus == EStatus::eMalformed) {
            try {
                WholeLengthPrefixedFrame(frame.data(), frame.size(), c.uMax);
                ADD_FAILURE() << "no exception";
            } catch (const CRuntimeError& e) {
                EXPECT_STREQ(e.what(), "ProtocolError - Bad message LengthPrefix");
            }
        }
    }
}

TEST(LengthPrefixedFrame, AMalformedPrefixIsReportedBeforeTheBodyArrives) {
    // Only the prefix is there: a peer announcing too much is refused at once
    // instead of being waited for.
    const std::vector<uint8_t> prefix = Frame(70000, "");
    EXPECT_EQ(ExamineLengthPrefixedFrame(prefix.data(), prefix.size(), 65536).eStatus, EStatus::eMalformed);
    EXPECT_EQ(ExamineLengthPrefixedFrame(prefix.data(), 3, 65536).eStatus, EStatus::eNeedMore);
}
