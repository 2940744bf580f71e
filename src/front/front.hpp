// The request front the entry serves with: a server whose every request
// passes the request log stage (standard output) and the panic recovery stage
// (standard error), in that order, announced in debug mode by the two
// creation warnings. The entry adds the cross-origin stage and the routes.
#pragma once
#include <memory>

#include "http/server.hpp"

namespace tileproxy::front {

std::unique_ptr<http::Server> NewServer();

}  // namespace tileproxy::front
