// The listening sockets of the simulator's services.
#pragma once

#include <functional>
#include <string>

namespace sim
{

// Makes a listening socket (non-blocking, close-on-exec) and names where it
// listens in endpoint; -1 with the reason in error.
using open_fn = std::function<int(std::string &endpoint, std::string &error)>;

// The opener of a TCP listening socket on address (a numeric address or a
// name) and port (0: any free port).
open_fn tcp_opener(std::string address, int port);

} // namespace sim
