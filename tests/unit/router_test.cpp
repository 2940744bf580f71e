/*
 * Checks which registered pattern the router picks for a method and path, which parameters it
 * hands back, and when a path differs from a route only by its trailing slash. The tests fill a
 * Router through Add, then call Find or TrailingSlashMatch over tables of cases. Matching is
 * exact: letter case, doubled slashes and the method all count.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tileproxy::http {
namespace {

// Registers the wmts route for GET alone but the terrain route for both GET and HEAD, so the
// tables can show that a path known under one method still misses under another.
Router makeRouter() {
  Router r;
  r.Add("GET", "/wmts/:provider", "tile", {});
  r.Add("GET", "/terrain/tilesterrain/*filepath", "terrain", {});
  r.Add("HEAD", "/terrain/tilesterrain/*filepath", "terrain", {});
  r.Add("GET", "/a/:x/b/:y", "two", {});
  return r;
}

// For a miss the last three fields are null and the parameter fields are not read. For a hit only
// the named parameter is compared, so /a/1/b/2 checks y and leaves x unchecked.
struct MatchCase {
  const char* method;
  const char* path;
  const char* route;  // handler name, nullptr for no match
  const char* paramName;
  const char* paramValue;
};

TEST(Router, MatchesPatternsExactly) {
  // A colon parameter takes exactly one segment that is not empty, and its text stays undecoded:
  // a%2Fb comes back as a%2Fb. A star parameter takes the rest of the path with its leading slash,
  // so /terrain/tilesterrain/ yields "/" while the same path without that slash misses.
  const MatchCase cases[] = {
      {"GET", "/wmts/osm", "tile", "provider", "osm"},
      {"GET", "/wmts/google_en", "tile", "provider", "google_en"},
      {"GET", "/wmts/a%2Fb", "tile", "provider", "a%2Fb"},
      {"GET", "/wmts/", nullptr, nullptr, nullptr},
      {"GET", "/wmts", nullptr, nullptr, nullptr},
      {"GET", "/wmts/osm/", nullptr, nullptr, nullptr},
      {"GET", "/wmts/osm/extra", nullptr, nullptr, nullptr},
      {"GET", "/WMTS/osm", nullptr, nullptr, nullptr},
      {"GET", "//wmts/osm", nullptr, nullptr, nullptr},
      {"GET", "/", nullptr, nullptr, nullptr},
      {"GET", "", nullptr, nullptr, nullptr},
      {"HEAD", "/wmts/osm", nullptr, nullptr, nullptr},
      {"POST", "/wmts/osm", nullptr, nullptr, nullptr},
      {"GET", "/terrain/tilesterrain/", "terrain", "filepath", "/"},
      {"GET", "/terrain/tilesterrain/0/0/0.terrain", "terrain", "filepath", "/0/0/0.terrain"},
      {"HEAD", "/terrain/tilesterrain/layer.json", "terrain", "filepath", "/layer.json"},
      {"GET", "/terrain/tilesterrain//x", "terrain", "filepath", "//x"},
      {"GET", "/terrain/tilesterrain", nullptr, nullptr, nullptr},
      {"GET", "/terrain/tilesterrainX/a", nullptr, nullptr, nullptr},
      {"GET", "/a/1/b/2", "two", "y", "2"},
      {"GET", "/a/1/b/", nullptr, nullptr, nullptr},
  };
  Router r = makeRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Params params;
    const Route* route = r.Find(c.method, c.path, &params);
    if (!c.route) {
      EXPECT_EQ(route, nullptr);
      // This also covers /a/1/b/, where the first parameter fits before the match fails on the
      // empty second one.
      EXPECT_TRUE(params.empty());
      continue;
    }
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->handlerName, c.route);
    // Without this flag a result that lacks the expected parameter would pass, since the loop
    // would compare nothing.
    bool found = false;
    for (const auto& p : params)
      if (p.name == c.paramName) {
        found = true;
        EXPECT_EQ(p.value, c.paramValue);
      }
    EXPECT_TRUE(found);
  }
}

// More parameters than the context holds inline, and a match that fails
// after some were taken: the values come back whole and in order, and a
// failed match leaves none behind.
TEST(Router, ManyParametersKeepTheirOrder) {
  // Both patterns begin with the same six parameters, so /1/2/3/4/5/6/y fits all six and fails
  // only at the final y.
  Router r;
  r.Add("GET", "/:a/:b/:c/:d/:e/:f/x", "six", {});
  r.Add("GET", "/:a/:b/:c/:d/:e/:f", "six-plain", {});
  struct Case {
    const char* path;
    const char* route;
    std::vector<std::string> values;
  } cases[] = {
      {"/1/2/3/4/5/6/x", "six", {"1", "2", "3", "4", "5", "6"}},
      {"/1/2/3/4/5/a-value-longer-than-a-short-string", "six-plain",
       {"1", "2", "3", "4", "5", "a-value-longer-than-a-short-string"}},
      {"/1/2/3/4/5/6/y", nullptr, {}},
      {"/1/2/3/4/5", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Params params;
    const Route* route = r.Find("GET", c.path, &params);
    std::vector<std::string> got;
    for (const auto& p : params) got.emplace_back(p.value);
    if (!c.route) {
      EXPECT_EQ(route, nullptr);
    } else {
      ASSERT_NE(route, nullptr);
      EXPECT_EQ(route->handlerName, c.route);
    }
    EXPECT_EQ(got, c.values);
    ASSERT_EQ(params.size(), c.values.size());
    // The patterns name their parameters a to f in order, so index 2 must be called "c".
    for (size_t i = 0; i < params.size(); ++i) EXPECT_EQ(params[i].name, std::string(1, static_cast<char>('a' + i)));
  }
}

// The answer is true when adding or removing one trailing slash gives a path that matches for the
// same method. /wmts/osm/ becomes /wmts/osm and matches, /wmts becomes /wmts/ with an empty
// provider and does not, and /wmts/osm// still ends in a slash after losing one.
TEST(Router, TrailingSlashLookups) {
  struct Case {
    const char* method;
    const char* path;
    bool redirect;
  } cases[] = {
      {"GET", "/wmts/osm/", true},      {"GET", "/wmts", false},  {"GET", "/wmts/", false},
      {"GET", "/terrain/tilesterrain", true}, {"HEAD", "/terrain/tilesterrain", true},
      {"HEAD", "/wmts/osm/", false},    {"GET", "/nothing", false}, {"GET", "/wmts/osm//", false},
  };
  Router r = makeRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(r.TrailingSlashMatch(c.method, c.path), c.redirect);
  }
  EXPECT_TRUE(r.HasMethod("GET"));
  EXPECT_TRUE(r.HasMethod("HEAD"));
  EXPECT_FALSE(r.HasMethod("POST"));
}

}  // namespace
}  // namespace tileproxy::http
