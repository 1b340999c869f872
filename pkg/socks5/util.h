// SOCKS5 (RFC 1928) and username/password (RFC 1929) constants, the fixed
// errors of the message layer, and conversions between SOCKS addresses and
// address text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace gw::socks5 {

inline constexpr uint8_t kVer = 5;

// Authentication methods.
inline constexpr uint8_t kMethodNone = 0;
inline constexpr uint8_t kMethodUserPass = 2;
inline constexpr uint8_t kMethodUnsupportAll = 0xFF;

// Username/password sub-negotiation.
inline constexpr uint8_t kUserPassVer = 1;
inline constexpr uint8_t kUserPassStatusSuccess = 0;
inline constexpr uint8_t kUserPassStatusFailure = 1;

// Request commands.
using RequestCmd = uint8_t;
inline constexpr RequestCmd kCmdConnect = 1;
inline constexpr RequestCmd kCmdBind = 2;
inline constexpr RequestCmd kCmdUDP = 3;

// Address types.
inline constexpr uint8_t kATYPIPv4 = 1;
inline constexpr uint8_t kATYPDomain = 3;
inline constexpr uint8_t kATYPIPv6 = 4;

// Reply codes.
inline constexpr uint8_t kRepSuccess = 0;
inline constexpr uint8_t kRepConnectionNotAllowed = 2;
inline constexpr uint8_t kRepNetworkUnreachable = 3;
inline constexpr uint8_t kRepHostUnreachable = 4;
inline constexpr uint8_t kRepCommandNotSupported = 7;

// Port bytes in wire order (big-endian).
using PortBytes = std::array<uint8_t, 2>;

// The fixed errors; compare with ErrIs.
const Err& ErrVersion();             // "Invalid Version"
const Err& ErrBadRequest();          // "Bad Request"
const Err& ErrUserPassVersion();     // "Invalid Version of Username Password Auth"
const Err& ErrUserPassAuth();        // "Invalid Username or Password for Auth"
const Err& ErrUnsupportCmd();        // "Unsupport Command"
const Err& ErrNoAcceptableMethod();  // "No Acceptable Methods"
const Err& ErrSelfConnect();         // "socks5: connection to the proxy itself not allowed"

// Splits `address` ("host:port" or "[v6host]:port") into its SOCKS form.
// IPv4 and IPv4-mapped IPv6 hosts give ATYP 1 and 4 bytes, other IPv6 hosts
// ATYP 4 and 16 bytes, anything else ATYP 3 with the name's length byte
// first. Fails with the splitter's error, "address ADDRESS: invalid port"
// for a port that is not decimal (net::ParseDecimalPort), or "Bad Request"
// for a name longer than the 255 bytes its length byte can hold.
Err ParseAddress(const std::string& address, uint8_t* atyp, std::vector<uint8_t>* addr,
                 PortBytes* port);

// The host text of a wire address: the name without its length byte for
// ATYP 3, otherwise the IP address (dotted quad for IPv4 and IPv4-mapped
// IPv6, the compressed form for other IPv6). Bytes that do not fit the type
// give "".
std::string HostText(uint8_t atyp, const std::vector<uint8_t>& addr);

// The port bytes read big-endian.
inline uint16_t PortValue(const PortBytes& p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// "host:port", or "[host]:port" when the host holds a colon.
std::string AddressText(const std::string& host, uint16_t port);

}  // namespace gw::socks5
