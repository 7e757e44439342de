// The message buffer of every network command.
//
// Outgoing messages are assembled by the append operations and sent with
// DoBlockingSend; incoming ones are received after PrepareToReceive (a known
// number of bytes) or PrepareToReceiveLengthPrefixedMsg (one message of the
// form: u32 big-endian length L, 1 <= L <= buffer size, then L bytes) and
// read with the extract operations (the frame itself is read by
// net/LengthPrefixedFrame.h). Every 16- and 32-bit integer is
// big-endian on the wire.
//
// In length-prefixed mode one receive may bring bytes of the following
// message; FinishedExtracting keeps them (state
// eFinishedExtractingLengthPrefixedMsg) and the next
// PrepareToReceiveLengthPrefixedMsg or PrepareToReceive uses them first.
//
// The wrapper owns its data buffer, which keeps its allocation across
// messages (Reset only rewinds); it grows by half its size plus what an
// append needs. One wrapper serves one connection on one thread; it is not
// thread-safe. Failures: CRuntimeError, texts beginning "ProtocolError" for
// malformed or short messages; allocation failures name malloc/realloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace common {

// One scatter/gather descriptor: the area the next send or receive uses.
struct CWSABUF {
    uint32_t len = 0;
    uint8_t* buf = nullptr;
};

class CWSABUFWrapper {
public:
    enum EState : uint32_t {
        eReset = 0,
        eAppending = 1,
        eSending = 2,
        ePreparedToReceive = 3,
        eReceiving = 4,
        eDoneReceive = 5,
        ePreparingToReceiveLengthPrefixedMsg = 6,
        eDonePartialReceiveLengthPrefixedMsg = 7,
        eDoneReceiveLengthPrefixedMsg = 8,
        eCompleteLengthPrefixedMsgAlreadyInBuffer = 9,
        eExtracting = 10,
        eFinishedExtractingLengthPrefixedMsg = 11,
    };

    // uSizeOfDataBuffer 0: allocate on the first append. Every caller uses
    // one slot. Throws "CWSABUFWrapper() failed to malloc() pMallocedDataBuffer".
    explicit CWSABUFWrapper(uint32_t uSizeOfDataBuffer, uint32_t uNumWSABUFs = 1);
    ~CWSABUFWrapper();
    CWSABUFWrapper(const CWSABUFWrapper&) = delete;
    CWSABUFWrapper& operator=(const CWSABUFWrapper&) = delete;

    // Empty; the buffer is kept. Bytes left over from a length-prefixed
    // message are dropped.
    void Reset() noexcept;
    EState GetState() const noexcept { return m_eState; }
    uint32_t GetSizeOfDataBuffer() const noexcept;

    // --- assembling (big-endian) ---
    // The first append after a send or a receive starts a new message; bytes
    // left over from a length-prefixed receive are dropped then (a consistency
    // check reports it), so a peer that may pipeline its messages is answered
    // through a second wrapper.
    void AppendU8(uint8_t v);
    void AppendU16(uint16_t v);
    void AppendU32(uint32_t v);
    void Append(const void* pData, uint32_t len);
    // Reserves len bytes at the end for the caller to fill.
    uint8_t* AppendGap(uint32_t len);
    // u16 big-endian length, then the bytes (no NUL). Texts longer than
    // 65535 bytes give CRuntimeError "AppendString(): string too long".
    void AppendString(const std::string& s);
    // Bytes appended so far (the message being assembled).
    uint32_t GetAppendedSize() const noexcept;
    const uint8_t* GetAppendedData() const noexcept;

    // --- receiving ---
    // Prepares a receive of exactly n bytes. Returns false when bytes left
    // over from a length-prefixed message already hold them (no receive is
    // needed; extraction can start), true when a receive is needed.
    bool PrepareToReceive(uint32_t n);
    // Receives straight into the caller's memory (ptr, len) with the next
    // receive. Only in state eReset or ePreparedToReceive, else CRuntimeError
    // "CWSABUFWrapper::SetExternalReceiveAreaAndSize: buffer has unconsumed data".
    void SetExternalReceiveAreaAndSize(void* ptr, uint32_t len);
    // Prepares a receive of one length-prefixed message. Returns the length
    // of a message that is already complete among left-over bytes (skip the
    // receive), else 0. May throw "ProtocolError - Bad message LengthPrefix"
    // when the left-over bytes carry a bad prefix.
    uint32_t PrepareToReceiveLengthPrefixedMsg();
    // Length of the length-prefixed message being received; 0 while its
    // prefix is not complete.
    uint32_t GetSizeOfLengthPrefixedMsg() const noexcept { return m_uSizeOfLengthPrefixedMsg; }
    // Caps length prefixes below the buffer size (which grows with appends);
    // 0, the default, allows up to the buffer size.
    void SetMaxLengthPrefixedMsgSize(uint32_t uMax) noexcept { m_uMaxLengthPrefixedMsg = uMax; }

    // --- extracting (big-endian); "ProtocolError - Not enough data for ..." ---
    uint8_t ExtractNextU8();
    uint16_t ExtractNextU16();
    uint32_t ExtractNextU32();
    void ExtractNext(void* pOut, uint32_t len);
    // Pointer to the next len bytes, which are skipped.
    const uint8_t* ExtractGap(uint32_t len);
    const uint8_t* GetCurrentExtractionPoint();
    // Bytes of the message not yet extracted.
    uint32_t GetRemainingToExtract() const noexcept;
    // "ProtocolError - Message not fully consumed" unless all was extracted;
    // then keeps bytes of a following length-prefixed message, or resets.
    void FinishedExtracting();

    // --- transfer interface used by the socket operations ---
    // Fills up to max slices with the areas the next send or receive uses;
    // returns their number (0: nothing left to transfer).
    size_t GetPendingIo(void** ppData, size_t* pLengths, size_t max) const noexcept;
    // Starts sending what was appended (state eSending).
    void BeginSend() noexcept;
    // n bytes of the pending send went out; true when all is sent.
    bool CompleteSend(uint32_t n) noexcept;
    // n bytes arrived in the pending receive area; true when the prepared
    // receive is complete. Length-prefixed mode checks the prefix here
    // ("ProtocolError - Bad message LengthPrefix").
    bool CompleteReceive(uint32_t n);
    // True in a state that expects bytes from the peer and has not got them.
    bool IsReceivePending() const noexcept;
    // The descriptor of the current slot.
    const CWSABUF& GetCurrentWSABUF() const noexcept { return m_vecWSABUF[m_uCurrentOrFinalPreparedWSABUFIdx]; }

private:
    struct CWSABUFInfo {
        uint32_t m_uSizeOfMallocedDataBuffer = 0;
        uint8_t* pMallocedDataBuffer = nullptr;
        uint8_t* m_pMsgCursor = nullptr;
        uint8_t* m_pMsgEnd = nullptr;
    };

    CWSABUFInfo& Slot() noexcept { return m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx]; }
    const CWSABUFInfo& Slot() const noexcept { return m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx]; }
    CWSABUF& Desc() noexcept { return m_vecWSABUF[m_uCurrentOrFinalPreparedWSABUFIdx]; }
    uint8_t* BeginAppend(uint32_t need);
    void EnsureRoom(uint32_t need);
    bool LeftoverPresent() const noexcept;
    // One step of length-prefixed assembly over the bytes in
    // [cursor, m_pReceivedEnd); true when a message is complete.
    bool StepLengthPrefixed(bool bFromLeftover);
    const uint8_t* Take(uint32_t len, const char* pszFailure);

    EState m_eState = eReset;
    std::vector<CWSABUF> m_vecWSABUF;
    std::vector<CWSABUFInfo> m_vecWSABUFInfo;
    uint32_t m_uCurrentOrFinalPreparedWSABUFIdx = 0;
    uint32_t m_uNextIncompleteSendOrReceiveWSABUFIdx = 0;
    uint32_t m_uSizeOfLengthPrefixedMsg = 0;
    uint8_t* m_pReceivedEnd = nullptr;
    uint32_t m_uMaxLengthPrefixedMsg = 0;
};

}  // namespace common
