/*
 * Tests the IPv4 endpoint type and the socket error helpers around it. It covers the text forms it
 * parses and prints, with their defaults and error messages, the network byte order it holds, the
 * six-byte wire form, the parsing of a separated list of endpoints, and the mapping of errno
 * values to WinSock codes. It also checks that network exceptions take their code from the
 * thread's last socket error and keep their type through CExceptionHolder.
 */
#include "net/CIPAddrPort.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/CRuntimeError.h"
#include "net/CNetworkException.h"
#include "platform/Socket.h"
#include "unit/net/NetTestUtil.h"

using namespace common;
using korvotest::ExpectThrowStartsWith;

namespace {

// Copies the raw bytes of the field, so the test sees the storage order itself, whatever the
// host's byte order.
std::vector<uint8_t> MemoryOf(uint32_t u32IPAddr) {
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &u32IPAddr, 4);
    return v;
}

// One parse case: the defaults are used only for a part the text leaves out.
struct CTextCase {
    const char* pszText;
    uint32_t u32DefaultIPAddr;
    uint16_t u16DefaultPort;
    const char* pszExpected;  // the endpoint's text form, or the start of the error text
    bool bOk;
};

}  // namespace

TEST(CIPAddrPort, TextFormsAndErrors) {
    // Port cases cover both ends of the accepted range, leading zeros, and any sign, space or
    // extra text, each of which fails.
    const CTextCase cases[] = {
        {"10.1.2.3:27030", cu32NoIPAddr, 0, "10.1.2.3:27030", true},
        {"INADDR_ANY:80", cu32NoIPAddr, 0, "INADDR_ANY:80", true},
        {"0.0.0.0:80", cu32NoIPAddr, 0, "INADDR_ANY:80", true},
        {"localhost:5000", cu32NoIPAddr, 0, "127.0.0.1:5000", true},
        // Every TCP port is accepted, including the ones the system hands out itself.
        {"1.2.3.4:1", cu32NoIPAddr, 0, "1.2.3.4:1", true},
        {"1.2.3.4:32767", cu32NoIPAddr, 0, "1.2.3.4:32767", true},
        {"1.2.3.4:32768", cu32NoIPAddr, 0, "1.2.3.4:32768", true},
        {"1.2.3.4:65535", cu32NoIPAddr, 0, "1.2.3.4:65535", true},
        {"1.2.3.4:00080", cu32NoIPAddr, 0, "1.2.3.4:80", true},
        {"1.2.3.4:65536", cu32NoIPAddr, 0, "Invalid port: 65536", false},
        {"1.2.3.4:99999999999999999999", cu32NoIPAddr, 0, "Invalid port: 99999999999999999999", false},
        {"1.2.3.4:0", cu32NoIPAddr, 0, "Invalid port: 0", false},
        {"1.2.3.4:-1", cu32NoIPAddr, 0, "Invalid port: -1", false},
        {"1.2.3.4:+80", cu32NoIPAddr, 0, "Invalid port: +80", false},
        {"1.2.3.4: 80", cu32NoIPAddr, 0, "Invalid port:  80", false},
        {"1.2.3.4:80x", cu32NoIPAddr, 0, "Invalid port: 80x", false},
        {"1.2.3.4:1:2", cu32NoIPAddr, 0, "Invalid port: 1:2", false},
        // Missing parts take the defaults, or fail when there are none.
        {"1.2.3.4", cu32NoIPAddr, 5273, "1.2.3.4:5273", true},
        {"1.2.3.4:", cu32NoIPAddr, 5273, "1.2.3.4:5273", true},
        {"1.2.3.4", cu32NoIPAddr, 0, "IP:port doesn't specify a port: 1.2.3.4", false},
        {":80", cu32NoIPAddr, 0, "IP:port doesn't specify an IP addr: :80", false},
        {":80", 0, 0, "INADDR_ANY:80", true},
        {":80", 0x0100007F, 0, "127.0.0.1:80", true},
    };
    // A failing case checks only the start of the error text, so messages may carry more detail
    // after it.
    for (const CTextCase& c : cases) {
        SCOPED_TRACE(c.pszText);
        if (c.bOk) {
            EXPECT_EQ(CIPAddrPort(c.pszText, c.u32DefaultIPAddr, c.u16DefaultPort).ToString(), c.pszExpected);
        } else {
            ExpectThrowStartsWith<CRuntimeError>(
                [&] { CIPAddrPort(c.pszText, c.u32DefaultIPAddr, c.u16DefaultPort); }, c.pszExpected);
        }
    }
    // The port failures are network exceptions (callers move on to the next server).
    EXPECT_THROW(CIPAddrPort("1.2.3.4:65536", cu32NoIPAddr, 0), CNetworkException);
}

TEST(CIPAddrPort, AddressIsHeldInNetworkOrder) {
    CIPAddrPort ep("10.1.2.3:27030", cu32NoIPAddr, 0);
    // The bytes in memory read 10, 1, 2, 3 in dotted order, that is network order.
    EXPECT_EQ(MemoryOf(ep.m_u32IPAddr), (std::vector<uint8_t>{10, 1, 2, 3}));
    EXPECT_EQ(ep.m_u16Port, 27030);
    // FromOctets must build the same value that parsing gives.
    EXPECT_EQ(ep, CIPAddrPort::FromOctets(10, 1, 2, 3, 27030));
    EXPECT_EQ(GetIPAddrFromString("INADDR_ANY"), 0u);
    // A default-constructed endpoint reports itself as none.
    EXPECT_TRUE(CIPAddrPort().IsNone());
    EXPECT_EQ(CIPAddrPort::FromOctets(255, 255, 255, 255, 65535).ToString(), "255.255.255.255:65535");
    // The argument replaces the ':' between address and port.
    EXPECT_EQ(CIPAddrPort::FromOctets(1, 2, 3, 4, 5).ToString('/'), "1.2.3.4/5");
}

TEST(CIPAddrPort, SixByteForm) {
    // Address bytes in dotted order, then the port low byte first.
    std::vector<CIPAddrPort> in{CIPAddrPort::FromOctets(10, 1, 2, 3, 27030), CIPAddrPort::FromOctets(127, 0, 0, 1, 1)};
    uint8_t bytes[12];
    EXPECT_EQ(SerializeIPAddrPorts(in, bytes, sizeof bytes), 12u);
    // Port 27030 is 0x6996, so the low byte 0x96 comes first and then 0x69; port 1 gives 1, 0.
    const uint8_t expected[12] = {10, 1, 2, 3, 0x96, 0x69, 127, 0, 0, 1, 1, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 12));

    // The existing element stays at index 0, so the two decoded endpoints land at indexes 1 and 2.
    std::vector<CIPAddrPort> out{CIPAddrPort::FromOctets(9, 9, 9, 9, 9)};  // appended to, not replaced
    // The return value counts only the endpoints decoded by this call, not the size of out.
    EXPECT_EQ(DeserializeIPAddrPorts(bytes, 12, out), 2u);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], in[0]);
    EXPECT_EQ(out[2], in[1]);
    // A length of zero decodes nothing and is not an error.
    EXPECT_EQ(DeserializeIPAddrPorts(bytes, 0, out), 0u);

    // 13 bytes is not a whole number of six-byte entries, so the call is refused.
    ExpectThrowStartsWith<CRuntimeError>([&] { DeserializeIPAddrPorts(bytes, 13, out); },
                                         "Invalid uSizeOfSerializedIPAddrPorts");
    // Two entries need 12 bytes; a buffer of 11 is refused rather than partly filled.
    ExpectThrowStartsWith<CRuntimeError>([&] { SerializeIPAddrPorts(in, bytes, 11); },
                                         "Append(pData,len) Not enough space in raw buffer");
}

TEST(CIPAddrPort, ListParsing) {
    std::vector<CIPAddrPort> out;
    // Commas, tabs and single quotes all separate or surround items; the quotes are not part of an
    // address.
    EXPECT_EQ(ParseIPAddrPortList("1.2.3.4:1, 5.6.7.8:2\t'9.10.11.12:3'", cu32AnyIPAddr, 5273, out), 3u);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].ToString(), "1.2.3.4:1");
    EXPECT_EQ(out[1].ToString(), "5.6.7.8:2");
    EXPECT_EQ(out[2].ToString(), "9.10.11.12:3");

    out.clear();
    // Double quotes are stripped, an empty item between commas is skipped, and an item without a
    // port takes the default 5273.
    EXPECT_EQ(ParseIPAddrPortList(" \"1.1.1.1\",,2.2.2.2:40000 ", cu32AnyIPAddr, 5273, out), 2u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].ToString(), "1.1.1.1:5273");
    EXPECT_EQ(out[1].ToString(), "2.2.2.2:40000");

    out.clear();
    // A list of separators alone yields nothing and does not throw.
    EXPECT_EQ(ParseIPAddrPortList(" \t, ", cu32AnyIPAddr, 5273, out), 0u);
    // A space separates items too; an out-of-range port anywhere in the list throws a network
    // exception.
    ExpectThrowStartsWith<CNetworkException>([&] { ParseIPAddrPortList("1.1.1.1:1 2.2.2.2:70000", 0, 1, out); },
                                             "Invalid port: 70000");
}

TEST(SocketErrors, TextsCodesAndErrnoMapping) {
    // Codes follow WinSock numbering even where the test runs on another system.
    EXPECT_STREQ(platform::SocketErrorText(10093), "WSAStartup not yet called");
    EXPECT_STREQ(platform::SocketErrorText(0), "No error");
    EXPECT_STREQ(platform::SocketErrorText(11004), "No host data of that type was found");
    // A code with no entry gets a general text instead of failing.
    EXPECT_STREQ(platform::SocketErrorText(12345), "Unknown socket error");

    const std::pair<int, uint32_t> mapping[] = {
        {ECONNREFUSED, 10061}, {ECONNRESET, 10054}, {ETIMEDOUT, 10060},    {EWOULDBLOCK, 10035}, {ENOTCONN, 10057},
        {ECONNABORTED, 10053}, {EADDRINUSE, 10048}, {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051}, {EINPROGRESS, 10036},
        {EINVAL, 10022},       {EMFILE, 10024},     {EPIPE, 10058},        {ENOTSOCK, 10038},    {EADDRNOTAVAIL, 10049},
    };
    // Each errno value must map to the WinSock code of the same condition, so callers handle one
    // set of codes.
    for (auto [error, code] : mapping) {
        SCOPED_TRACE(error);
        EXPECT_EQ(platform::SocketErrorFromErrno(error), code);
    }
}

TEST(SocketErrors, ExceptionTextAndKind) {
    CNetworkException e("Send Failure", 10054);
    // what() joins the context text, the numeric code and that code's text in one message.
    EXPECT_STREQ(e.what(), "Send Failure, WinSock Error 10054 \"Connection reset by peer\"");
    EXPECT_EQ(e.GetErrorCode(), 10054u);
    EXPECT_EQ(e.GetErrorKind(), cuErrorKindWinSock);

    // The code is the thread's last socket error when the exception is built.
    platform::SetLastSocketError(10054);
    // The code is taken when the object is built, so SetLastSocketError must come first.
    CConnResetException reset;
    EXPECT_STREQ(reset.what(), "Connection Reset, WinSock Error 10054 \"Connection reset by peer\"");
    platform::SetLastSocketError(10061);
    EXPECT_STREQ(CConnectException("Failed to connect").what(),
                 "Failed to connect, WinSock Error 10061 \"Connection refused\"");

    // Carried across threads as its own type.
    CExceptionHolder holder;
    holder.Store(reset);
    // The stored copy is rethrown as its own derived type, not as a base class.
    EXPECT_THROW(holder.Rethrow(), CConnResetException);
    holder.Store(CSocketCommandAbortedByCallerException(cszReceiveAborted));
    // A try block rather than EXPECT_THROW, so the rethrown object's text can be checked as well.
    try {
        holder.Rethrow();
        ADD_FAILURE();
    } catch (const CSocketCommandAbortedByCallerException& a) {
        EXPECT_STREQ(a.what(), "network receive aborted by caller");
    }
}
