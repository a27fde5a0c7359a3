#pragma once
// Loopback ports promised to one user inside this process.
#include <cstdint>
#include <functional>
#include <set>

#include "core/guarded.hpp"
#include "core/result.hpp"

namespace local_harness {

using ReservedPorts = core::Guarded<std::set<uint16_t>>;

// Binds a listener to 127.0.0.1:0, reads the port the system chose and closes
// the listener. Errors: "bind port: {}", or the address error's own text.
using PortBinder = std::function<Result<uint16_t>()>;
Result<uint16_t> bind_ephemeral_loopback_port();

// Draws ports until one is not yet reserved (at most 32 draws) and reserves
// it: "could not allocate a unique local dev-server port" after 32 reserved
// draws.
Result<uint16_t> reserve_port(ReservedPorts& ports, const PortBinder& binder = bind_ephemeral_loopback_port);

// Gives a port back; a poisoned set is left as it is.
void release_port(ReservedPorts& ports, uint16_t port);

}  // namespace local_harness
