/*
 * Parses a URL with libcurl's URL API and returns a message on failure. An empty authority is
 * refused before libcurl sees the text; the parts are then read back into holders that free them
 * on every return path.
 */
#include "upstream/url.hpp"

#include <curl/curl.h>

#include "upstream/curl_init.hpp"
#include "text/ascii.hpp"

namespace tileproxy::upstream {
namespace {

struct Handle {
  CURLU* h = curl_url();
  ~Handle() { curl_url_cleanup(h); }
};

struct Part {
  char* p = nullptr;
  ~Part() { curl_free(p); }
};

std::string errorText(std::string_view url, CURLUcode rc) {
  std::string msg = text::LowerFirst(curl_url_strerror(rc));
  std::string out = "parse \"";
  out.append(url).append("\": ").append(msg);
  return out;
}

// libcurl reads "http:///path" as if the first path segment were the host;
// an absolute URL needs a non-empty authority after "scheme://".
bool emptyAuthority(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;  // left to the parser
  std::string_view rest = text.substr(sep + 3);
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#' || rest.front() == '\\';
}

}  // namespace

std::optional<std::string> ParseURL(std::string_view text, URL& out) {
  EnsureCurlInitialised();
  if (emptyAuthority(text)) return errorText(text, CURLUE_NO_HOST);
  Handle u;
  if (!u.h) return std::string("out of memory");
  // A string_view need not end in a NUL, which curl_url_set relies on.
  std::string input(text);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, input.c_str(), 0)) return errorText(text, rc);

  Part host, port, full;
  if (CURLUcode rc = curl_url_get(u.h, CURLUPART_HOST, &host.p, 0)) return errorText(text, rc);
  if (!host.p || !*host.p) return errorText(text, CURLUE_NO_HOST);
  CURLUcode prc = curl_url_get(u.h, CURLUPART_PORT, &port.p, 0);
  if (prc != CURLUE_OK && prc != CURLUE_NO_PORT) return errorText(text, prc);
  if (CURLUcode rc = curl_url_get(u.h, CURLUPART_URL, &full.p, 0)) return errorText(text, rc);

  // Written only after every read succeeded, so a refused URL leaves out untouched.
  out.host = host.p;
  if (prc == CURLUE_OK && port.p) out.host.append(":").append(port.p);
  out.text = full.p;
  return std::nullopt;
}

}  // namespace tileproxy::upstream
