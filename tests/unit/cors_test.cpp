/*
 * Sends requests through the server's dispatch and compares the CORS fields of the answers with
 * fixed sets. The serve helper builds a request with or without an Origin, and corsFields reduces
 * the answer's header to a map that can be compared whole, so an unexpected field fails a test as
 * much as a missing one. The cases cover same-origin and foreign requests, preflights, replacement
 * of earlier values, normalising of a policy, and a policy that lists its origins.
 */
#include "stages/cors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "http/server.hpp"
#include "http/url_codec.hpp"
#include "dispatch_support.hpp"

namespace tileproxy::http {
namespace {

constexpr const char* kHost = "tiles.example:21133";

using testing_support::Exchange;

// Runs one request through server.Dispatch, as the connection does.
std::unique_ptr<Exchange> serve(const Server& server, const std::string& method, const std::string& target,
                                std::optional<std::string> origin) {
  testing_support::Headers headers;
  // An absent origin adds no field, while an empty string sends an Origin with an empty value; the
  // cases cover both.
  if (origin) headers.emplace_back("Origin", *origin);
  auto ex = testing_support::Serve(server, method, target, headers, kHost, "192.0.2.7:40000");
  // An exception that got out of the dispatch fails the test here instead of being examined as an
  // answer.
  if (ex->escaped) std::rethrow_exception(ex->escaped);
  return ex;
}

// The CORS-related fields of an answer, each with all its values joined by "|".
std::map<std::string, std::string> corsFields(const HeaderMap& h) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : h.Entries()) {
    // A prefix test: rfind with position 0 can match only at the start of the name. Vary is kept
    // because it belongs to the answer for listed origins.
    if (name.rfind("Access-Control-", 0) != 0 && name != "Vary") continue;
    auto& v = out[name];
    // A field sent twice shows up as "a|b" and so differs from the single value expected.
    v += (v.empty() ? "" : "|") + value;
  }
  return out;
}

const std::map<std::string, std::string> kNone;
// The set on ordinary answers to a foreign origin, whatever status the handler chooses.
const std::map<std::string, std::string> kNormal = {
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Expose-Headers", "Content-Length"},
    {"Access-Control-Allow-Origin", "*"},
};
// Replaces the normal set on a preflight: methods, headers and lifetime are added, and the exposed
// headers are left out.
const std::map<std::string, std::string> kPreflight = {
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Methods", "GET,POST,PUT,PATCH"},
    {"Access-Control-Allow-Headers", "Origin"},
    {"Access-Control-Max-Age", "43200"},
    {"Access-Control-Allow-Origin", "*"},
};

class CorsStageTest : public ::testing::Test {
 protected:
  CorsStageTest() : server(Server::New()) {
    server->Use(CorsStage(OpenCorsPolicy()));
    // The handler answers the status named by the query key "status".
    server->GET("/wmts/:provider", [this](Context& ctx) -> awaitable<void> {
      ++handlerRuns;
      // atoi gives 0 for text without a number; the targets with no status key expect a 200.
      ctx.Status(std::atoi(ctx.Query("status").c_str()));
      ctx.Write("tile");
      co_return;
    }, "tile");
  }
  std::unique_ptr<Server> server;
  // Reset before each case, to show that a preflight never reaches the handler.
  int handlerRuns = 0;
};

struct Case {
  const char* method;
  const char* target;
  std::optional<std::string> origin;
  int status;
  // Points to one of the three constant sets above, which outlive the cases.
  const std::map<std::string, std::string>* fields;
  const char* body;
};

TEST_F(CorsStageTest, OriginsAndMethodsAgainstTheFieldSets) {
  const std::string own = std::string("http://") + kHost;
  const Case cases[] = {
      {"GET", "/wmts/osm", std::nullopt, 200, &kNone, "tile"},
      {"GET", "/wmts/osm", "", 200, &kNone, "tile"},
      {"GET", "/wmts/osm", own, 200, &kNone, "tile"},
      {"GET", "/wmts/osm", std::string("https://") + kHost, 200, &kNone, "tile"},
      // Byte for byte: letter case, a missing port or a trailing slash make it foreign.
      {"GET", "/wmts/osm", std::string("HTTP://") + kHost, 200, &kNormal, "tile"},
      {"GET", "/wmts/osm", "http://TILES.example:21133", 200, &kNormal, "tile"},
      {"GET", "/wmts/osm", "http://tiles.example", 200, &kNormal, "tile"},
      {"GET", "/wmts/osm", own + "/", 200, &kNormal, "tile"},
      {"GET", "/wmts/osm", std::string("ws://") + kHost, 200, &kNormal, "tile"},
      {"GET", "/wmts/osm", "null", 200, &kNormal, "tile"},
      {"GET", "/wmts/osm", "https://map.example", 200, &kNormal, "tile"},
      // The fields are in place before the handler decides on its status.
      {"GET", "/wmts/nokey?status=400", "https://map.example", 400, &kNormal, "tile"},
      {"GET", "/wmts/osm?status=404", "https://map.example", 404, &kNormal, "tile"},
      {"GET", "/wmts/osm?status=500", "https://map.example", 500, &kNormal, "tile"},
      // No route takes OPTIONS: a preflight is answered from the unmatched chain, on any path.
      {"OPTIONS", "/wmts/osm", "https://map.example", 204, &kPreflight, ""},
      {"OPTIONS", "/no/such/path", "null", 204, &kPreflight, ""},
      {"OPTIONS", "/wmts/osm", std::nullopt, 404, &kNone, "404 page not found"},
      {"OPTIONS", "/wmts/osm", own, 404, &kNone, "404 page not found"},
      {"options", "/wmts/osm", "https://map.example", 404, &kNormal, "404 page not found"},
      {"POST", "/wmts/osm", "https://map.example", 404, &kNormal, "404 page not found"},
      {"PATCH", "/wmts/osm", "https://map.example", 404, &kNormal, "404 page not found"},
      {"DELETE", "/wmts/osm", std::nullopt, 404, &kNone, "404 page not found"},
      {"HEAD", "/wmts/osm", "https://map.example", 404, &kNormal, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " Origin=" + (c.origin ? "\"" + *c.origin + "\"" : "absent"));
    handlerRuns = 0;
    auto ex = serve(*server, c.method, c.target, c.origin);
    // Refers into the exchange, so ex has to stay alive while the answer is checked.
    ResponseState& r = ex->ctx->Response();
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.committedStatus, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(corsFields(r.header), *c.fields);
    // In this table 204 stands for a preflight the stage answered itself: it must abort the chain,
    // or a later handler could still write to the answer.
    if (c.status == 204) {
      EXPECT_TRUE(ex->ctx->IsAborted());
      EXPECT_EQ(handlerRuns, 0);
    }
  }
}

TEST_F(CorsStageTest, EachFieldReplacesEarlierValues) {
  auto s = Server::New();
  // Runs before the CORS stage and leaves stale values for it. The second one uses a lower-case
  // name, so the replacement has to ignore letter case and remove both values.
  s->Use([](Context& ctx) -> awaitable<void> {
    ctx.ResponseHeader().Add("Access-Control-Allow-Origin", "https://stale.example");
    ctx.ResponseHeader().Add("access-control-allow-origin", "https://other.example");
    ctx.ResponseHeader().Add("Access-Control-Max-Age", "5");
    co_return;
  });
  s->Use(CorsStage(OpenCorsPolicy()));
  // No route exists for this path, so the stage runs in the chain for unmatched requests, and the
  // fields are checked without regard to the status.
  auto normal = serve(*s, "GET", "/x", "https://map.example");
  auto expected = kNormal;
  expected["Access-Control-Max-Age"] = "5";  // not part of the normal set: left alone
  EXPECT_EQ(corsFields(normal->ctx->Response().header), expected);

  auto preflight = serve(*s, "OPTIONS", "/x", "https://map.example");
  // Here the lifetime is part of the set, so the stale 5 has to give way to 43200.
  EXPECT_EQ(corsFields(preflight->ctx->Response().header), kPreflight);
}

TEST(CorsHeaders, PolicyIsNormalisedAndJoinedOnce) {
  CorsConfig c;
  // The spaces around the star must be trimmed before it is recognised as allowing any origin.
  c.allowOrigins = {" * "};
  // Trimmed, upper-cased, and stripped of empty and repeated entries in order of first appearance,
  // the six entries become GET, PATCH and POST.
  c.allowMethods = {" get", "GET", "Patch ", "post", "", "patch"};
  // Header names get a capital at the start and after each hyphen; the two spellings of
  // X-Custom-Header then coincide and one remains.
  c.allowHeaders = {"x-custom-header", " ORIGIN", "X-Custom-Header", "content-TYPE"};
  c.exposeHeaders = {"content-length", "X-Tile-Source"};
  CorsHeaders h = BuildCorsHeaders(c);
  EXPECT_TRUE(h.allowAllOrigins);
  EXPECT_EQ(h.normal, (HeaderFields{{"Access-Control-Expose-Headers", "Content-Length,X-Tile-Source"},
                                    {"Access-Control-Allow-Origin", "*"}}));
  // No credentials and no lifetime: neither field is sent.
  EXPECT_EQ(h.preflight, (HeaderFields{{"Access-Control-Allow-Methods", "GET,PATCH,POST"},
                                       {"Access-Control-Allow-Headers", "X-Custom-Header,Origin,Content-Type"},
                                       {"Access-Control-Allow-Origin", "*"}}));
}

TEST(CorsHeaders, ListedOriginsAreEchoedWithVary) {
  CorsConfig c = OpenCorsPolicy();
  // The capital M makes the comparison depend on ignoring case on the configured side as well as
  // in the request.
  c.allowOrigins = {"https://Map.example"};
  auto s = Server::New();
  s->Use(CorsStage(c));

  // Listed in any letter case: echoed as the browser sent it.
  for (const char* origin : {"https://map.example", "HTTPS://MAP.EXAMPLE"}) {
    SCOPED_TRACE(origin);
    auto listed = serve(*s, "GET", "/x", origin);
    auto fields = corsFields(listed->ctx->Response().header);
    EXPECT_EQ(fields["Access-Control-Allow-Origin"], origin);
    // The answer now depends on the request's Origin, and Vary tells caches not to reuse it for
    // another one.
    EXPECT_EQ(fields["Vary"], "Origin");
  }

  // Near misses of the listed origin: a different host, a suffix added, the last letter missing,
  // and a hyphen in place of the dot. They rule out matching by prefix or by a pattern in which a
  // dot stands for any character.
  for (const char* origin : {"https://evil.example", "https://map.example.evil", "https://map.exampl", "https://map-example"}) {
    SCOPED_TRACE(origin);
    auto other = serve(*s, "OPTIONS", "/x", origin);
    EXPECT_EQ(corsFields(other->ctx->Response().header), kNone);
    // A preflight from an unlisted origin is not answered by the stage; it passes on and ends as
    // an ordinary unmatched request.
    EXPECT_EQ(other->ctx->Response().committedStatus, 404);
  }
}

}  // namespace
}  // namespace tileproxy::http
