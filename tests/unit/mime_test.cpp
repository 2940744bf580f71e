/*
 * Two tables pin how a file name leads to a content type: ExtensionOf cuts the extension, dot
 * included, from a name, and TypeByExtension looks such an extension up without regard to letter
 * case. An empty string stands for no extension and for no known type.
 */
#include "static/mime.hpp"

#include <gtest/gtest.h>

namespace tileproxy::http {
namespace {

TEST(Mime, TypeByExtension) {
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".Json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".geojson", "application/geo+json"},
      {".zip", "application/zip"},
      // Unknown: the caller sniffs. Terrain tiles must reach the sniffer.
      {".terrain", ""},
      {".gz", ""},
      {".", ""},
      {"", ""},
      {"html", ""},
      {".htmlx", ""},
      {".geojsonx", ""},
  };
  // The whole extension must match: "html" lacks its dot, and ".htmlx" merely begins with a known
  // one, so both give "".
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.type) << c.ext;
}

TEST(Mime, ExtensionOfTheLastElement) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {
      {"./tiles/0/0/0.terrain", ".terrain"}, {"a/index.html", ".html"}, {"a.tar.gz", ".gz"},
      {"dir.d/file", ""},                    {"file", ""},              {"dir/.hidden", ".hidden"},
      {"trailing.", "."},                    {"", ""},
  };
  // Only dots in the last path element count, so "dir.d/file" has no extension. The last dot wins,
  // making "a.tar.gz" ".gz", and a leading dot counts as well.
  for (const auto& c : cases) EXPECT_EQ(ExtensionOf(c.name), c.ext) << c.name;
}

}  // namespace
}  // namespace tileproxy::http
