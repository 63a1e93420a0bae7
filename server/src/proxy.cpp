/*
 * Decodes the binary PROXY protocol v2 header at the start of a connection's data and matches
 * addresses against a list of networks. The parser keeps nothing between calls: it is given the
 * bytes from the start of the stream and judges them afresh each time. The address set sorts its
 * networks by IP version as they are added, and a lookup scans just the list for the address's own
 * version.
 */
#include "proxy.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace hsrv {

namespace ip = boost::asio::ip;

namespace {
// The explicit length is needed because the signature holds a NUL, where a plain literal would
// end.
constexpr std::string_view kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::size_t kFixed = 16;  // signature, version and command, family, length
}  // namespace

ProxyHeader parseProxyV2(std::string_view data)
{
    ProxyHeader h;
    // Compares only as many bytes as have arrived, so a wrong first byte is refused at once while
    // a short but matching start leaves the state as constructed.
    const std::size_t have = std::min(data.size(), kSignature.size());
    if (data.substr(0, have) != kSignature.substr(0, have)) {
        h.state = ProxyHeader::State::Bad;
        return h;
    }
    if (data.size() < kFixed)
        return h;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    const unsigned version = byte(12) >> 4, command = byte(12) & 0x0F;
    const unsigned family = byte(13) >> 4, transport = byte(13) & 0x0F;
    // Big-endian count of the bytes after the fixed part: 0x00 0x0C gives 12, so the whole header
    // is 28 bytes.
    const std::size_t len = (std::size_t{byte(14)} << 8) | byte(15);
    if (version != 2 || command > 1) {
        h.state = ProxyHeader::State::Bad;
        return h;
    }
    if (data.size() < kFixed + len)
        return h;
    h.state = ProxyHeader::State::Done;
    // Set before the address is looked at, so it also covers headers that yield no address, and
    // any extra bytes after the addresses.
    h.length = kFixed + len;
    if (command == 0 || transport != 1)  // LOCAL, or not a stream: the peer's address stands
        return h;
    if (family == 1) {
        // Two 4-byte addresses and two 2-byte ports; the source address comes first and is the
        // only one read.
        if (len < 12) {
            h.state = ProxyHeader::State::Bad;
            return h;
        }
        ip::address_v4::bytes_type b;
        std::copy_n(data.data() + kFixed, b.size(), reinterpret_cast<char*>(b.data()));
        h.clientAddress = ip::address_v4(b).to_string();
    } else if (family == 2) {
        if (len < 36) {
            h.state = ProxyHeader::State::Bad;
            return h;
        }
        ip::address_v6::bytes_type b;
        std::copy_n(data.data() + kFixed, b.size(), reinterpret_cast<char*>(b.data()));
        const ip::address_v6 a(b);
        h.clientAddress = a.is_v4_mapped() ? ip::make_address_v4(ip::v4_mapped, a).to_string() : a.to_string();
    }
    return h;
}

// Takes an address with or without a prefix length; without one it stands for that single host.
// Throws std::invalid_argument on bad text, leaving the set unchanged.
void AddressSet::add(const std::string& cidr)
{
    const auto slash = cidr.find('/');
    boost::system::error_code ec;
    const ip::address a = ip::make_address(cidr.substr(0, slash), ec);
    if (ec)
        throw std::invalid_argument("not an address: " + cidr);
    const int maxBits = a.is_v4() ? 32 : 128;
    int bits = maxBits;
    if (slash != std::string::npos) {
        const std::string n = cidr.substr(slash + 1);
        // At most three digits reach stoi, so it can neither overflow nor see a sign.
        if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos
            || std::stoi(n) > maxBits)
            throw std::invalid_argument("not a prefix length: " + cidr);
        bits = std::stoi(n);
    }
    if (a.is_v4())
        m_v4.push_back(ip::make_network_v4(a.to_v4(), static_cast<unsigned short>(bits)).canonical());
    else
        m_v6.push_back(ip::make_network_v6(a.to_v6(), static_cast<unsigned short>(bits)).canonical());
}

bool AddressSet::contains(const ip::address& addr) const
{
    ip::address a = addr;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
        return std::any_of(m_v4.begin(), m_v4.end(), [&](const ip::network_v4& n) {
            return ip::make_network_v4(a.to_v4(), n.prefix_length()).canonical() == n;
        });
    }
    return std::any_of(m_v6.begin(), m_v6.end(), [&](const ip::network_v6& n) {
        return ip::make_network_v6(a.to_v6(), n.prefix_length()).canonical() == n;
    });
}

}  // namespace hsrv
