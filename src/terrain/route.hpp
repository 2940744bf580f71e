// The terrain mount: GET and HEAD on prefix + "/*filepath", answered read-only
// from the files below dir. A path that doesn't open gets 404 with an empty
// body; everything else goes to the file server.
#pragma once
#include <string>

#include "http/server.hpp"

namespace tileproxy::terrain {

// The handler name the route lines show.
inline constexpr const char* kHandlerName = "tileproxy::http::FileServer";

void RegisterTerrainRoute(http::Server& server, std::string prefix, std::string dir);

}  // namespace tileproxy::terrain
