/*
 * Turns a CORS policy into ready response fields once, then applies them per request.
 * BuildCorsHeaders normalises the lists and fills one set for preflights and one for other
 * requests; CorsStage captures both and picks by method. Requests without an origin, from the
 * server's own origin or from an unlisted one pass through unchanged, while a preflight that gets
 * fields ends the chain there.
 */
#include "stages/cors.hpp"

#include <algorithm>
#include <memory>

#include "http/header_map.hpp"
#include "text/ascii.hpp"

namespace tileproxy::http {
namespace {

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Trimmed, lower-cased, first occurrence kept; empty entries dropped.
std::vector<std::string> normalise(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string v = lower(text::TrimSpace(entry));
    // Compared after trimming and lower-casing, so " GET" and "get" count as one entry.
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

template <typename Transform>
std::string join(const std::vector<std::string>& list, Transform transform) {
  std::string out;
  for (const auto& entry : list) {
    // The comma test relies on entries never being empty, which normalise ensures.
    if (!out.empty()) out += ',';
    out += transform(entry);
  }
  return out;
}

std::string joinMethods(const std::vector<std::string>& list) {
  return join(normalise(list), [](const std::string& m) { return upper(m); });
}

std::string joinHeaders(const std::vector<std::string>& list) {
  return join(normalise(list), [](const std::string& h) { return CanonicalHeaderKey(h); });
}

bool sameOrigin(std::string_view origin, std::string_view host) {
  constexpr std::string_view http = "http://", https = "https://";
  if (origin.substr(0, http.size()) == http) return origin.substr(http.size()) == host;
  if (origin.substr(0, https.size()) == https) return origin.substr(https.size()) == host;
  return false;
}

// The sets' names are canonical constants: no rewriting per request.
void copyInto(HeaderMap& header, const HeaderFields& fields) {
  for (const auto& [name, value] : fields) header.SetCanonical(name, value);
}

// Whether origin, in any letter case, is one of the lower-cased listed ones,
// without building a lower-cased copy per request.
bool listed(const std::vector<std::string>& origins, std::string_view origin) {
  auto lowerByte = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return std::any_of(origins.begin(), origins.end(), [&](const std::string& o) {
    // The sizes must match first, since std::equal reads as many bytes of origin as o has.
    return o.size() == origin.size() &&
           std::equal(o.begin(), o.end(), origin.begin(), [&](char a, char b) {
             return static_cast<unsigned char>(a) == lowerByte(static_cast<unsigned char>(b));
           });
  });
}

}  // namespace

CorsConfig OpenCorsPolicy() {
  CorsConfig c;
  c.allowOrigins = {"*"};
  c.allowMethods = {"GET", "POST", "PUT", "PATCH"};
  c.allowHeaders = {"Origin"};
  c.exposeHeaders = {"Content-Length"};
  c.allowCredentials = true;
  c.maxAge = std::chrono::hours(12);
  return c;
}

CorsHeaders BuildCorsHeaders(const CorsConfig& config) {
  CorsHeaders h;
  std::vector<std::string> origins = normalise(config.allowOrigins);
  // A "*" anywhere in the list opens the policy to all origins, and the other entries are then
  // dropped.
  h.allowAllOrigins = std::find(origins.begin(), origins.end(), "*") != origins.end();
  if (!h.allowAllOrigins) h.origins = std::move(origins);

  if (config.allowCredentials) {
    h.normal.emplace_back("Access-Control-Allow-Credentials", "true");
    h.preflight.emplace_back("Access-Control-Allow-Credentials", "true");
  }
  // An empty list leaves its field out rather than sending it with no value.
  if (std::string expose = joinHeaders(config.exposeHeaders); !expose.empty())
    h.normal.emplace_back("Access-Control-Expose-Headers", std::move(expose));
  if (std::string methods = joinMethods(config.allowMethods); !methods.empty())
    h.preflight.emplace_back("Access-Control-Allow-Methods", std::move(methods));
  if (std::string headers = joinHeaders(config.allowHeaders); !headers.empty())
    h.preflight.emplace_back("Access-Control-Allow-Headers", std::move(headers));
  // Sent in seconds: 12 hours become "43200".
  if (config.maxAge.count() > 0)
    h.preflight.emplace_back("Access-Control-Max-Age", std::to_string(config.maxAge.count()));
  // With a list of origins neither set holds this field; the stage adds it per request, as its
  // value depends on the request.
  if (h.allowAllOrigins) {
    h.normal.emplace_back("Access-Control-Allow-Origin", "*");
    h.preflight.emplace_back("Access-Control-Allow-Origin", "*");
  }
  return h;
}

Stage CorsStage(const CorsConfig& config) {
  // Built when the stage is made; copies of the handler share the one const object.
  auto sets = std::make_shared<const CorsHeaders>(BuildCorsHeaders(config));
  return Stage::Plain([sets](Context& ctx) {
    std::string_view origin = ctx.GetHeader("Origin");
    if (origin.empty() || sameOrigin(origin, ctx.Host())) return;

    const CorsHeaders& h = *sets;
    // Returning without Abort() lets the chain go on, so an unlisted origin's OPTIONS request
    // isn't answered here.
    if (!h.allowAllOrigins) {
      // Only listed origins get fields; the browser then refuses the others.
      if (!listed(h.origins, origin)) return;
    }
    bool preflight = ctx.Method() == "OPTIONS";
    HeaderMap& header = ctx.ResponseHeader();
    copyInto(header, preflight ? h.preflight : h.normal);
    if (!h.allowAllOrigins) {
      // The answer names the origin, so caches must keep one copy per origin.
      header.SetCanonical("Access-Control-Allow-Origin", origin);
      header.Add("Vary", "Origin");
    }
    // Comes last, because the fields must be in place before WriteHeaderNow() sends them.
    if (preflight) {
      ctx.Status(204);
      ctx.WriteHeaderNow();
      ctx.Abort();
    }
  });
}

}  // namespace tileproxy::http
