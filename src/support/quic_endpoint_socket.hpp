#pragma once
// Inside the QUIC client code only: the endpoint's socket and the strand that every connection
// made through it runs on.

#include "support/quic_endpoint.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

namespace korvex {

struct QuicClientEndpoint::Socket {
    explicit Socket(boost::asio::any_io_executor executor) : strand(boost::asio::make_strand(std::move(executor))), udp(strand) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::ip::udp::socket udp;
};

} // namespace korvex
