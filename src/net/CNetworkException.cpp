#include "net/CNetworkException.h"

#include "platform/Socket.h"

namespace common {

std::string FormatWinSockErrorText(const std::string& text, uint32_t uWinSockError) {
    return text + ", WinSock Error " + std::to_string(uWinSockError) + " \"" + platform::SocketErrorText(uWinSockError) +
           "\"";
}

CNetworkException::CNetworkException(const std::string& text) : CNetworkException(text, platform::GetLastSocketError()) {}

// The code is given explicitly, so the base appends nothing of its own.
CNetworkException::CNetworkException(const std::string& text, uint32_t uWinSockError)
    : CErrorCodeException(FormatWinSockErrorText(text, uWinSockError), cuErrorKindWinSock, uWinSockError) {}

}  // namespace common
