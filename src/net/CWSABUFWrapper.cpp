/*
 * Manages one growable malloc'd message buffer together with scatter/gather descriptors, driven by
 * the state in m_eState. Outgoing messages are built with the Append calls, then handed to the
 * socket layer by BeginSend, GetPendingIo and CompleteSend. Incoming ones are set up with
 * PrepareToReceive (fixed size), SetExternalReceiveAreaAndSize (caller memory) or
 * PrepareToReceiveLengthPrefixedMsg. CompleteReceive feeds them, and the Extract calls read them
 * until FinishedExtracting. In the slot's buffer, m_pMsgCursor and m_pMsgEnd bound the current
 * message, while m_pReceivedEnd marks bytes received beyond it, which carry over to the next
 * length-prefixed receive.
 */
#include "net/CWSABUFWrapper.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "core/DebugAssert.h"
#include "net/LengthPrefixedFrame.h"

namespace common {

namespace {

// The source name is passed with __LINE__ to every KORVO_CHECK in this file.
constexpr const char* cszSource = "CWSABUFWrapper.cpp";

// Network order of a value as the host would produce it, for the
// consistency check of every 16/32-bit append and extract.
uint16_t HostToNetwork16(uint16_t v) noexcept {
    // On a little-endian host the two bytes are swapped, so 0x1234 is held as bytes 12 34 as on
    // the wire; on a big-endian host the value is already in network order.
    return std::endian::native == std::endian::little ? uint16_t((v >> 8) | (v << 8)) : v;
}
uint32_t HostToNetwork32(uint32_t v) noexcept {
    // The same rule for 32 bits, using the GCC/Clang byte-swap builtin.
    return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}
template <typename T>
T AsHeld(const uint8_t* p) noexcept {
    // Reads the bytes as they lie in memory; memcpy allows p to be unaligned, which it often is
    // inside a message.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool Inside(const uint8_t* p, const uint8_t* pBase, uint32_t size) noexcept {
    std::less_equal<const uint8_t*> le;
    // std::less_equal gives a total order even for unrelated pointers. The one-past-end pointer
    // pBase + size counts as inside, so EnsureRoom still moves along a pointer that has reached
    // the buffer's end; null pointers and pointers into other memory are reported as outside.
    return p != nullptr && pBase != nullptr && le(pBase, p) && le(p, pBase + size);
}

// Callers pass pFrom at or before pTo; the difference fits in 32 bits because buffer sizes are
// uint32_t.
uint32_t Distance(const uint8_t* pFrom, const uint8_t* pTo) noexcept { return static_cast<uint32_t>(pTo - pFrom); }

}  // namespace

CWSABUFWrapper::CWSABUFWrapper(uint32_t uSizeOfDataBuffer, uint32_t uNumWSABUFs) {
    KORVO_CHECK(uNumWSABUFs >= 1, cszSource, __LINE__);
    // If the check lets execution go on, zero is raised to one so that index 0, used just below,
    // exists.
    if (uNumWSABUFs == 0) uNumWSABUFs = 1;
    m_vecWSABUF.resize(uNumWSABUFs);
    m_vecWSABUFInfo.resize(uNumWSABUFs);
    // Messages are assembled and received in the first slot; the others only
    // keep the descriptor layout.
    if (uSizeOfDataBuffer != 0) {
        // A size of 0 leaves the buffer unallocated; EnsureRoom later allocates exactly what the
        // first append or receive needs.
        auto* p = static_cast<uint8_t*>(std::malloc(uSizeOfDataBuffer));
        if (p == nullptr) throw CRuntimeError("CWSABUFWrapper() failed to malloc() pMallocedDataBuffer", cStaticText);
        m_vecWSABUFInfo[0].pMallocedDataBuffer = p;
        m_vecWSABUFInfo[0].m_uSizeOfMallocedDataBuffer = uSizeOfDataBuffer;
    }
}

CWSABUFWrapper::~CWSABUFWrapper() {
    // free ignores null, so slots that never got a buffer need no test.
    for (auto& info : m_vecWSABUFInfo) std::free(info.pMallocedDataBuffer);
}

void CWSABUFWrapper::Reset() noexcept {
    // The allocation is kept: only positions, descriptors, the prefix length and the leftover
    // marker are cleared, so a reused wrapper does not allocate again.
    m_eState = eReset;
    m_uCurrentOrFinalPreparedWSABUFIdx = 0;
    m_uNextIncompleteSendOrReceiveWSABUFIdx = 0;
    for (auto& info : m_vecWSABUFInfo) info.m_pMsgCursor = info.m_pMsgEnd = nullptr;
    for (auto& d : m_vecWSABUF) d = CWSABUF{};
    m_uSizeOfLengthPrefixedMsg = 0;
    m_pReceivedEnd = nullptr;
}

uint32_t CWSABUFWrapper::GetSizeOfDataBuffer() const noexcept { return Slot().m_uSizeOfMallocedDataBuffer; }

bool CWSABUFWrapper::LeftoverPresent() const noexcept {
    // True when bytes were received past the end of the current message, that is, the start of a
    // following length-prefixed message.
    return m_pReceivedEnd != nullptr && Slot().m_pMsgEnd != nullptr && std::greater<const uint8_t*>()(m_pReceivedEnd, Slot().m_pMsgEnd);
}

// Makes room for need more bytes after the message end. A first buffer gets
// exactly need bytes; a full one grows to (bytes in use) + need + half its
// old size, and every pointer into it moves along.
void CWSABUFWrapper::EnsureRoom(uint32_t need) {
    CWSABUFInfo& s = Slot();
    if (s.pMallocedDataBuffer == nullptr) {
        if (need == 0) return;
        auto* p = static_cast<uint8_t*>(std::malloc(need));
        if (p == nullptr) throw CRuntimeError("CWSABUFWrapper() failed to malloc() pMallocedDataBuffer", cStaticText);
        s.pMallocedDataBuffer = p;
        s.m_uSizeOfMallocedDataBuffer = need;
        s.m_pMsgCursor = s.m_pMsgEnd = p;
        return;
    }
    uint8_t* pBase = s.pMallocedDataBuffer;
    uint32_t size = s.m_uSizeOfMallocedDataBuffer;
    // A buffer whose message pointers were cleared by Reset is treated as empty from its base.
    if (s.m_pMsgEnd == nullptr) s.m_pMsgCursor = s.m_pMsgEnd = pBase;
    uint32_t used = Distance(pBase, s.m_pMsgEnd);
    // Free space is counted from the message end; bytes before the cursor are not reclaimed here.
    if (need <= size - used) return;
    // Example: size 100, 90 used, need 20: only 10 are free, so the new size is 90 + 20 + 50 =
    // 160.
    uint64_t newSize = uint64_t(used) + need + size / 2;
    if (newSize > UINT32_MAX) throw CRuntimeError("CWSABUFWrapper() failed to realloc() pMallocedDataBuffer", cStaticText);
    // Offsets are taken before realloc because the block may move and leave the old pointers
    // dangling; they are rebuilt from the new base afterwards.
    const bool bCursorInside = Inside(s.m_pMsgCursor, pBase, size);
    const bool bReceivedInside = Inside(m_pReceivedEnd, pBase, size);
    const uint32_t cursorOffset = bCursorInside ? Distance(pBase, s.m_pMsgCursor) : 0;
    const uint32_t receivedOffset = bReceivedInside ? Distance(pBase, m_pReceivedEnd) : 0;
    auto* p = static_cast<uint8_t*>(std::realloc(pBase, size_t(newSize)));
    if (p == nullptr) throw CRuntimeError("CWSABUFWrapper() failed to realloc() pMallocedDataBuffer", cStaticText);
    s.pMallocedDataBuffer = p;
    s.m_uSizeOfMallocedDataBuffer = static_cast<uint32_t>(newSize);
    s.m_pMsgEnd = p + used;
    if (bCursorInside) s.m_pMsgCursor = p + cursorOffset;
    if (bReceivedInside) m_pReceivedEnd = p + receivedOffset;
}

// Appending drops whatever was received; a message left over from a
// length-prefixed receive is lost, which the check reports.
uint8_t* CWSABUFWrapper::BeginAppend(uint32_t need) {
    if (m_eState != eAppending) {
        KORVO_CHECK(m_eState != eFinishedExtractingLengthPrefixedMsg, cszSource, __LINE__);
        // The first append after any other state starts a new message at the buffer base, keeping
        // the allocation.
        Reset();
        m_eState = eAppending;
        CWSABUFInfo& s = Slot();
        s.m_pMsgCursor = s.m_pMsgEnd = s.pMallocedDataBuffer;
    }
    EnsureRoom(need);
    CWSABUFInfo& s = Slot();
    // The returned pointer stays valid only until the next append, because EnsureRoom may move the
    // buffer.
    uint8_t* p = s.m_pMsgEnd;
    // With need 0 the current end is returned and nothing moves.
    if (need != 0) s.m_pMsgEnd += need;
    return p;
}

void CWSABUFWrapper::AppendU8(uint8_t v) { *BeginAppend(1) = v; }

void CWSABUFWrapper::AppendU16(uint16_t v) {
    uint8_t* p = BeginAppend(2);
    StoreBE16(p, v);
    // The bytes written by StoreBE16 must equal the host's own network-order form of v.
    KORVO_CHECK(AsHeld<uint16_t>(p) == HostToNetwork16(v), cszSource, __LINE__);
}

void CWSABUFWrapper::AppendU32(uint32_t v) {
    uint8_t* p = BeginAppend(4);
    StoreBE32(p, v);
    KORVO_CHECK(AsHeld<uint32_t>(p) == HostToNetwork32(v), cszSource, __LINE__);
}

void CWSABUFWrapper::Append(const void* pData, uint32_t len) {
    uint8_t* p = BeginAppend(len);
    // With len 0 the memcpy is skipped, so pData may then be null.
    if (len != 0) std::memcpy(p, pData, len);
}

// Reserves len bytes for the caller to fill in later, for example a field whose value is known
// only after more is appended.
uint8_t* CWSABUFWrapper::AppendGap(uint32_t len) { return BeginAppend(len); }

void CWSABUFWrapper::AppendString(const std::string& s) {
    // The length is checked before anything is appended, so a too-long string leaves the message
    // unchanged. "abc" becomes 00 03 'a' 'b' 'c', with no terminator.
    if (s.size() > 0xFFFF) throw CRuntimeError("AppendString(): string too long", cStaticText);
    AppendU16(static_cast<uint16_t>(s.size()));
    Append(s.data(), static_cast<uint32_t>(s.size()));
}

uint32_t CWSABUFWrapper::GetAppendedSize() const noexcept {
    const CWSABUFInfo& s = Slot();
    // Outside appending, cursor to end describes a received message, so it is not reported as
    // appended data.
    return m_eState == eAppending ? Distance(s.m_pMsgCursor, s.m_pMsgEnd) : 0;
}

const uint8_t* CWSABUFWrapper::GetAppendedData() const noexcept {
    return m_eState == eAppending ? Slot().m_pMsgCursor : nullptr;
}

bool CWSABUFWrapper::PrepareToReceive(uint32_t n) {
    // This path serves a fixed-size receive from bytes left over after a length-prefixed message.
    if (m_eState == eFinishedExtractingLengthPrefixedMsg && LeftoverPresent()) {
        CWSABUFInfo& s = Slot();
        s.m_pMsgCursor = s.m_pMsgEnd;  // the left-over bytes start where the last message ended
        m_uSizeOfLengthPrefixedMsg = 0;
        uint32_t have = Distance(s.m_pMsgCursor, m_pReceivedEnd);
        // Example: 10 leftover bytes and n = 6: the message is the first 6 bytes, 4 remain as
        // leftover, and false tells the caller no receive is needed.
        if (have >= n) {
            s.m_pMsgEnd = s.m_pMsgCursor + n;
            // When the leftover is exactly n bytes, nothing follows it, so the leftover marker is
            // cleared.
            if (have == n) m_pReceivedEnd = nullptr;
            Desc() = CWSABUF{0, s.m_pMsgEnd};
            m_eState = eReceiving;
            return false;
        }
        uint8_t* pBase = s.pMallocedDataBuffer;
        // The partial bytes move to the buffer base only when n would not fit between the cursor
        // and the buffer end. Example: 64-byte buffer, cursor at 50, have 6, n 20: 20 > 14, so the
        // 6 bytes move to the base.
        if (n > Distance(s.m_pMsgCursor, pBase + s.m_uSizeOfMallocedDataBuffer)) {
            std::memmove(pBase, s.m_pMsgCursor, have);
            s.m_pMsgCursor = pBase;
        }
        s.m_pMsgEnd = s.m_pMsgCursor + have;
        // The marker is cleared before EnsureRoom, so it is not moved along; the leftover bytes
        // are now part of this message.
        m_pReceivedEnd = nullptr;
        EnsureRoom(n - have);
        // The receive asks only for the missing n - have bytes, placed right after those already
        // held.
        Desc() = CWSABUF{n - have, Slot().m_pMsgEnd};
        m_eState = ePreparedToReceive;
        return true;
    }
    // Fresh path: any previous message is discarded, and n bytes are requested from the buffer
    // base, growing the buffer if needed.
    Reset();
    CWSABUFInfo& s = Slot();
    s.m_pMsgCursor = s.m_pMsgEnd = s.pMallocedDataBuffer;
    EnsureRoom(n);
    Desc() = CWSABUF{n, Slot().m_pMsgEnd};
    m_eState = ePreparedToReceive;
    return true;
}

void CWSABUFWrapper::SetExternalReceiveAreaAndSize(void* ptr, uint32_t len) {
    // Allowed only when nothing appended or received is held that the switch to caller memory
    // would lose.
    if (m_eState != eReset && m_eState != ePreparedToReceive)
        throw CRuntimeError("CWSABUFWrapper::SetExternalReceiveAreaAndSize: buffer has unconsumed data", cStaticText);
    CWSABUFInfo& s = Slot();
    // The message pointers now lie in caller memory. EnsureRoom's Inside tests leave them alone,
    // and CompleteReceive advances m_pMsgEnd as bytes arrive.
    s.m_pMsgCursor = s.m_pMsgEnd = static_cast<uint8_t*>(ptr);
    m_pReceivedEnd = nullptr;
    m_uSizeOfLengthPrefixedMsg = 0;
    Desc() = CWSABUF{len, static_cast<uint8_t*>(ptr)};
    m_eState = ePreparedToReceive;
}

uint32_t CWSABUFWrapper::PrepareToReceiveLengthPrefixedMsg() {
    // The result is the length of a message found complete in the leftover bytes, or 0 when the
    // caller must receive.
    m_uSizeOfLengthPrefixedMsg = 0;
    if (m_eState == eFinishedExtractingLengthPrefixedMsg && LeftoverPresent()) {
        CWSABUFInfo& s = Slot();
        s.m_pMsgCursor = s.m_pMsgEnd;
        // The leftover may already hold the whole next message, only part of it, or only part of
        // its prefix; StepLengthPrefixed sorts out which.
        return StepLengthPrefixed(true) ? m_uSizeOfLengthPrefixedMsg : 0;
    }
    Reset();
    // The prefix alone needs 4 bytes of buffer.
    KORVO_CHECK(GetSizeOfDataBuffer() >= 4, cszSource, __LINE__);
    // If the check lets execution go on, the buffer is grown to at least the prefix size.
    if (GetSizeOfDataBuffer() < 4) EnsureRoom(4);
    CWSABUFInfo& s = Slot();
    // m_pReceivedEnd starts at the base, and each CompleteReceive moves it on.
    s.m_pMsgCursor = s.m_pMsgEnd = m_pReceivedEnd = s.pMallocedDataBuffer;
    // The descriptor covers the whole buffer, so one receive may bring the prefix, the body and
    // the start of following messages.
    Desc() = CWSABUF{s.m_uSizeOfMallocedDataBuffer, s.pMallocedDataBuffer};
    m_eState = ePreparingToReceiveLengthPrefixedMsg;
    return 0;
}

// Bytes of the message (or its prefix) are in [cursor, m_pReceivedEnd).
// Incomplete data is moved to the buffer start only when the rest would not
// fit behind it, so a run of small messages is not copied around.
bool CWSABUFWrapper::StepLengthPrefixed(bool bFromLeftover) {
    CWSABUFInfo& s = Slot();
    uint8_t* const pBase = s.pMallocedDataBuffer;
    const uint32_t size = s.m_uSizeOfMallocedDataBuffer;
    if (m_uSizeOfLengthPrefixedMsg == 0) {
        uint32_t avail = Distance(s.m_pMsgCursor, m_pReceivedEnd);
        // A configured maximum of 0 means none. The limit never exceeds the buffer size: a maximum
        // of 1000 with a 4096-byte buffer gives 1000, and a maximum of 0 gives 4096.
        const uint32_t uMax = m_uMaxLengthPrefixedMsg != 0 && m_uMaxLengthPrefixedMsg < size ? m_uMaxLengthPrefixedMsg : size;
        const CLengthPrefixedFrame frame = ExamineLengthPrefixedFrame(s.m_pMsgCursor, avail, uMax);
        // A malformed prefix throws; nothing is moved or consumed.
        if (frame.eStatus == CLengthPrefixedFrame::EStatus::eMalformed) ThrowBadLengthPrefix();
        if (frame.uLength == 0) {  // the prefix itself is not whole yet
            // The incomplete prefix moves to the buffer base, so the rest of the buffer is free
            // for the next receive.
            std::memmove(pBase, s.m_pMsgCursor, avail);
            s.m_pMsgCursor = s.m_pMsgEnd = pBase;
            m_pReceivedEnd = pBase + avail;
            Desc() = CWSABUF{size - avail, m_pReceivedEnd};
            m_eState = eDonePartialReceiveLengthPrefixedMsg;
            return false;
        }
        // The cursor skips the prefix, so extraction starts at the message body.
        s.m_pMsgCursor += cuLengthPrefixSize;
        m_uSizeOfLengthPrefixedMsg = frame.uLength;
    }
    const uint32_t len = m_uSizeOfLengthPrefixedMsg;
    const uint32_t have = Distance(s.m_pMsgCursor, m_pReceivedEnd);
    if (len > have) {
        // Example: 100-byte buffer, cursor at 70, have 10, len 40: 40 > 30, so the 10 bytes move
        // to the base and the next receive gets 90 bytes at base + 10.
        if (len > Distance(s.m_pMsgCursor, pBase + size)) {
            std::memmove(pBase, s.m_pMsgCursor, have);
            s.m_pMsgCursor = pBase;
            m_pReceivedEnd = pBase + have;
        }
        // With the end equal to the cursor, nothing can be extracted until the message is
        // complete.
        s.m_pMsgEnd = s.m_pMsgCursor;
        Desc() = CWSABUF{size - Distance(pBase, m_pReceivedEnd), m_pReceivedEnd};
        m_eState = eDonePartialReceiveLengthPrefixedMsg;
        return false;
    }
    // Bytes between the new message end and m_pReceivedEnd belong to the next message and are kept
    // as leftover.
    s.m_pMsgEnd = s.m_pMsgCursor + len;
    Desc() = CWSABUF{0, m_pReceivedEnd};
    // The two states tell apart a message completed by a receive and one found already in the
    // buffer.
    m_eState = bFromLeftover ? eCompleteLengthPrefixedMsgAlreadyInBuffer : eDoneReceiveLengthPrefixedMsg;
    return true;
}

const uint8_t* CWSABUFWrapper::Take(uint32_t len, const char* pszFailure) {
    CWSABUFInfo& s = Slot();
    // A null cursor (nothing prepared) counts as zero bytes, so any nonzero request throws.
    uint32_t remaining = s.m_pMsgCursor == nullptr ? 0 : Distance(s.m_pMsgCursor, s.m_pMsgEnd);
    // On failure the cursor and state stay as they were.
    if (len > remaining) throw CRuntimeError(pszFailure, cStaticText);
    const uint8_t* p = s.m_pMsgCursor;
    if (len != 0) s.m_pMsgCursor += len;
    // The pointer is taken before the cursor advances, so it points at the bytes just consumed.
    m_eState = eExtracting;
    return p;
}

uint8_t CWSABUFWrapper::ExtractNextU8() { return *Take(1, "ProtocolError - Not enough data for ExtractNext(u8)"); }

uint16_t CWSABUFWrapper::ExtractNextU16() {
    const uint8_t* p = Take(2, "ProtocolError - Not enough data for ExtractNext(u16)");
    uint16_t v = LoadBE16(p);
    // The bytes read by LoadBE16 must equal the host's network-order form of the value decoded.
    KORVO_CHECK(AsHeld<uint16_t>(p) == HostToNetwork16(v), cszSource, __LINE__);
    return v;
}

uint32_t CWSABUFWrapper::ExtractNextU32() {
    const uint8_t* p = Take(4, "ProtocolError - Not enough data for ExtractNext(u32)");
    uint32_t v = LoadBE32(p);
    // The same cross-check for 32 bits.
    KORVO_CHECK(AsHeld<uint32_t>(p) == HostToNetwork32(v), cszSource, __LINE__);
    return v;
}

void CWSABUFWrapper::ExtractNext(void* pOut, uint32_t len) {
    const uint8_t* p = Take(len, "ProtocolError - Not enough data for ExtractNext(ptr,len)");
    // With len 0 the memcpy is skipped, so pOut may then be null.
    if (len != 0) std::memcpy(pOut, p, len);
}

// The pointer points into the buffer and stays valid only until the buffer next grows or is
// reused.
const uint8_t* CWSABUFWrapper::ExtractGap(uint32_t len) { return Take(len, "ProtocolError - Not enough data for ExtractGap()"); }

const uint8_t* CWSABUFWrapper::GetCurrentExtractionPoint() {
    // The state changes even though nothing is consumed, so a later append starts a new message.
    m_eState = eExtracting;
    return Slot().m_pMsgCursor;
}

uint32_t CWSABUFWrapper::GetRemainingToExtract() const noexcept {
    const CWSABUFInfo& s = Slot();
    // While appending, cursor to end holds outgoing bytes, not bytes to extract.
    if (s.m_pMsgCursor == nullptr || m_eState == eAppending) return 0;
    return Distance(s.m_pMsgCursor, s.m_pMsgEnd);
}

void CWSABUFWrapper::FinishedExtracting() {
    CWSABUFInfo& s = Slot();
    // Every byte must be consumed first; on failure the cursor and state are kept.
    if (s.m_pMsgCursor != s.m_pMsgEnd) throw CRuntimeError("ProtocolError - Message not fully consumed", cStaticText);
    // A leftover keeps the buffer as it is for the next PrepareToReceive or
    // PrepareToReceiveLengthPrefixedMsg call.
    if (LeftoverPresent()) {
        // Bytes of the next message stay in [m_pMsgEnd, m_pReceivedEnd).
        m_uSizeOfLengthPrefixedMsg = 0;
        Desc() = CWSABUF{};
        m_eState = eFinishedExtractingLengthPrefixedMsg;
        return;
    }
    Reset();
}

size_t CWSABUFWrapper::GetPendingIo(void** ppData, size_t* pLengths, size_t max) const noexcept {
    size_t n = 0;
    // Walks from the first unfinished descriptor through the last prepared one, stopping once max
    // entries are filled.
    for (uint32_t i = m_uNextIncompleteSendOrReceiveWSABUFIdx; i <= m_uCurrentOrFinalPreparedWSABUFIdx && n < max; ++i) {
        const CWSABUF& d = m_vecWSABUF[i];
        // Descriptors already fully sent or received are skipped.
        if (d.len == 0) continue;
        ppData[n] = d.buf;
        pLengths[n] = d.len;
        ++n;
    }
    return n;
}

void CWSABUFWrapper::BeginSend() noexcept {
    KORVO_CHECK(m_eState == eAppending || m_eState == eReset || m_eState == eSending, cszSource, __LINE__);
    if (m_eState == eSending) return;  // resuming a send that was interrupted
    // From eReset nothing was appended, so the descriptor stays empty and a CompleteSend(0)
    // finishes at once.
    if (m_eState != eAppending) {
        Reset();
        m_eState = eSending;
        return;
    }
    CWSABUFInfo& s = Slot();
    // The descriptor covers the appended bytes from cursor to end.
    Desc() = CWSABUF{Distance(s.m_pMsgCursor, s.m_pMsgEnd), s.m_pMsgCursor};
    m_uNextIncompleteSendOrReceiveWSABUFIdx = 0;
    m_eState = eSending;
}

bool CWSABUFWrapper::CompleteSend(uint32_t n) noexcept {
    CWSABUF& d = Desc();
    KORVO_CHECK(n <= d.len, cszSource, __LINE__);
    // If the check lets execution go on, a count larger than the descriptor is clamped to it.
    if (n > d.len) n = d.len;
    d.buf += n;
    d.len -= n;
    // False means bytes remain; the descriptor now covers only the unsent rest, ready for the next
    // call.
    if (d.len != 0) return false;
    // Once all bytes are sent, the buffer is cleared for the next message.
    Reset();
    return true;
}

bool CWSABUFWrapper::CompleteReceive(uint32_t n) {
    switch (m_eState) {
        case ePreparedToReceive:
        case eReceiving: {
            CWSABUF& d = Desc();
            KORVO_CHECK(n <= d.len, cszSource, __LINE__);
            if (n > d.len) n = d.len;
            d.buf += n;
            d.len -= n;
            // The message end follows the received bytes, so extraction sees exactly what has
            // arrived.
            Slot().m_pMsgEnd += n;
            m_eState = d.len == 0 ? eDoneReceive : eReceiving;
            return d.len == 0;
        }
        case ePreparingToReceiveLengthPrefixedMsg:
        case eDonePartialReceiveLengthPrefixedMsg:
            KORVO_CHECK(n <= Desc().len, cszSource, __LINE__);
            // Length-prefixed receives only move the received end; StepLengthPrefixed then decides
            // whether a whole message is present.
            m_pReceivedEnd += n;
            return StepLengthPrefixed(false);
        default:
            // Nothing was expected (a complete message is already here).
            KORVO_CHECK(n == 0, cszSource, __LINE__);
            return true;
    }
}

bool CWSABUFWrapper::IsReceivePending() const noexcept {
    switch (m_eState) {
        case ePreparedToReceive:
        // A fixed-size receive stays pending until its descriptor reaches length 0.
        case eReceiving: return GetCurrentWSABUF().len != 0;
        case ePreparingToReceiveLengthPrefixedMsg:
        // In these states a length-prefixed message or its prefix is still incomplete, so another
        // receive is always needed.
        case eDonePartialReceiveLengthPrefixedMsg: return true;
        default: return false;
    }
}

}  // namespace common
