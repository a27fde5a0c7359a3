#pragma once
// The HTTP side of the MCP gateway: serving the connections of one broker on
// the runtime's event loop, and revoking them all.
#include <memory>
#include <string>

#include "brokers/broker_binding.hpp"

namespace boost::asio {
class io_context;
}

namespace mcp_broker {

// The read-only bindings and capability of one broker with its open
// connections.
class Gateway;
std::shared_ptr<Gateway> make_gateway(BindingMap bindings, std::string capability);

// Serves one accepted connection as HTTP/1.1 with persistent connections;
// takes ownership of the descriptor.
void serve_gateway_connection(boost::asio::io_context& io, int fd, const std::shared_ptr<Gateway>& gateway);

// Closes every open connection of the gateway and cancels its forwards and
// receipts; connections accepted later are closed at once.
void revoke_gateway(Gateway& gateway);

}  // namespace mcp_broker
