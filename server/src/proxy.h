#pragma once
// The PROXY protocol, version 2 (binary), that a load balancer puts before a connection's first
// byte to pass on the client's address; taken only from trusted balancers' addresses.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hsrv {

struct ProxyHeader {
    enum class State { NeedMore, Bad, Done };
    State state = State::NeedMore;
    std::size_t length = 0;  // bytes the header takes, once Done
    // Empty for LOCAL (the balancer's own health check) and for families without an address:
    // the connection's own peer address stands.
    std::string clientAddress;
};

// Reads a header from the start of data, which may hold more than the header or less.
ProxyHeader parseProxyV2(std::string_view data);

// Addresses given as CIDR ("10.0.0.0/8", "fd00::/8") or bare ("192.0.2.7"). An IPv4 address
// mapped into IPv6 is matched as IPv4.
class AddressSet {
public:
    // Throws std::invalid_argument for anything else.
    void add(const std::string& cidr);
    bool contains(const boost::asio::ip::address& a) const;
    bool empty() const { return m_v4.empty() && m_v6.empty(); }

private:
    std::vector<boost::asio::ip::network_v4> m_v4;
    std::vector<boost::asio::ip::network_v6> m_v6;
};

}  // namespace hsrv
