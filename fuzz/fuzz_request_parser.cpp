// Holds our request reader against Beast's parser: the same bytes go to both,
// as one read and as two reads split at a point the input chooses, and any
// disagreement in the verdict (a request, more needed, or the refusal's
// status) or, for a request, in its method, target, version, fields, body,
// keep-alive or size aborts. Up to eight pipelined requests are compared.
// Where we refuse on purpose what Beast takes (or the other way round), the
// table below says so and why; such inputs end the comparison.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/asio.hpp"
#include "http/request_parser.hpp"

namespace bhttp = tileproxy::beast::http;
using tileproxy::http::BodyFraming;
using tileproxy::http::ChunkedDecoder;
using tileproxy::http::ParseRequestHead;
using tileproxy::http::ParseStatus;
using tileproxy::http::RequestHead;

namespace {

enum class Kind { Request, NeedMore, Refused };

struct Verdict {
  Kind kind = Kind::NeedMore;
  int status = 0;  // Refused
  std::string method, target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keepAlive = false;
  bool chunked = false;
  size_t consumed = 0;  // bytes the whole message took
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? b[i] + 32 : b[i];
    if (x != y) return false;
  }
  return true;
}

// Beast, configured and checked as the server used it: the same limits, and a
// transfer coding other than plain "chunked" refused with 501 after the head.
Verdict beastMessage(std::string_view input) {
  Verdict v;
  bhttp::request_parser<bhttp::string_body> p;
  p.header_limit(tileproxy::http::kHeadLimit);
  p.body_limit(tileproxy::http::kBodyLimit);
  p.eager(true);
  boost::system::error_code ec;
  size_t used = 0;
  while (!p.is_done()) {
    size_t n = p.put(tileproxy::asio::buffer(input.data() + used, input.size() - used), ec);
    used += n;
    // Beast wants the next bytes after what it has seen; there are none.
    if (ec == bhttp::error::need_more) return v;
    if (ec) {
      v.kind = Kind::Refused;
      v.status = ec == bhttp::error::header_limit            ? 431
                 : ec == bhttp::error::body_limit            ? 413
                 : ec == bhttp::error::bad_transfer_encoding ? 501
                                                             : 400;
      return v;
    }
    if (n == 0 && !p.is_done()) return v;
  }
  auto& req = p.get();
  auto te = req.find(bhttp::field::transfer_encoding);
  if (te != req.end() && !tileproxy::beast::iequals(te->value(), "chunked")) {
    v.kind = Kind::Refused;
    v.status = 501;
    return v;
  }
  v.kind = Kind::Request;
  v.method = std::string(req.method_string());
  v.target = std::string(req.target());
  v.version = req.version();
  for (auto& f : req) v.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  v.body = req.body();
  v.keepAlive = req.keep_alive();
  v.consumed = used;
  return v;
}

// The head Beast reads at the start of input; nullopt when it reads no whole
// head there.
std::optional<bhttp::request<bhttp::string_body>> beastHead(std::string_view input) {
  bhttp::request_parser<bhttp::string_body> p;
  p.header_limit(tileproxy::http::kHeadLimit);
  boost::system::error_code ec;
  size_t used = 0;
  while (!p.is_header_done()) {
    size_t n = p.put(tileproxy::asio::buffer(input.data() + used, input.size() - used), ec);
    used += n;
    if (ec && ec != bhttp::error::need_more) return std::nullopt;
    if (n == 0) return std::nullopt;
  }
  return p.release();
}

// The first Transfer-Encoding value of that head; nullopt without a head or
// without the field.
std::optional<std::string> beastHeadCoding(std::string_view input) {
  auto head = beastHead(input);
  if (!head) return std::nullopt;
  auto te = head->find(bhttp::field::transfer_encoding);
  if (te == head->end()) return std::nullopt;
  return std::string(te->value());
}

// That head's version and its Host values.
struct HeadHosts {
  int version = 0;
  std::vector<std::string> hosts;
};
std::optional<HeadHosts> beastHeadHosts(std::string_view input) {
  auto head = beastHead(input);
  if (!head) return std::nullopt;
  HeadHosts h;
  h.version = head->version();
  for (auto& f : *head)
    if (iequals(std::string_view(f.name_string().data(), f.name_string().size()), "host")) h.hosts.emplace_back(f.value());
  return h;
}

// uri-host [ ":" port ] as RFC 3986's grammar writes it, as a pattern: an
// implementation of its own beside the server's scanner.
bool hostAndPort(const std::string& value) {
  static const std::regex pattern = [] {
    const std::string dec = "(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])";
    const std::string v4 = dec + "\\." + dec + "\\." + dec + "\\." + dec;
    const std::string h16 = "[0-9A-Fa-f]{1,4}";
    const std::string ls32 = "(?:" + h16 + ":" + h16 + "|" + v4 + ")";
    const std::string v6 = "(?:(?:" + h16 + ":){6}" + ls32 + "|::(?:" + h16 + ":){5}" + ls32 + "|(?:" + h16 +
                           ")?::(?:" + h16 + ":){4}" + ls32 + "|(?:(?:" + h16 + ":){0,1}" + h16 + ")?::(?:" + h16 +
                           ":){3}" + ls32 + "|(?:(?:" + h16 + ":){0,2}" + h16 + ")?::(?:" + h16 + ":){2}" + ls32 +
                           "|(?:(?:" + h16 + ":){0,3}" + h16 + ")?::" + h16 + ":" + ls32 + "|(?:(?:" + h16 +
                           ":){0,4}" + h16 + ")?::" + ls32 + "|(?:(?:" + h16 + ":){0,5}" + h16 + ")?::" + h16 +
                           "|(?:(?:" + h16 + ":){0,6}" + h16 + ")?::)";
    const std::string future = "[vV][0-9A-Fa-f]+\\.[-A-Za-z0-9._~!$&'()*+,;=:]+";
    const std::string regName = "(?:[-A-Za-z0-9._~!$&'()*+,;=]|%[0-9A-Fa-f]{2})*";
    return std::regex("(?:\\[(?:" + v6 + "|" + future + ")\\]|" + regName + ")(?::[0-9]*)?");
  }();
  return std::regex_match(value, pattern);
}

// Beast takes any Host, so RFC 9112 section 3.2's rule is applied here, to the
// head's own fields: HTTP/1.1 with none, any request with more than one, or
// with one that is no host and port, is refused with 400 once the head is
// whole. A refusal the head's framing makes (501 for its coding, 413 for its
// length) comes first.
Verdict beastParse(std::string_view input) {
  Verdict v = beastMessage(input);
  auto head = beastHeadHosts(input);
  if (!head) return v;
  bool holds = head->hosts.size() == 1 ? hostAndPort(head->hosts[0]) : head->hosts.empty() && head->version == 10;
  if (holds) return v;
  if (v.kind == Kind::Refused && (v.status == 501 || v.status == 413)) {
    auto coding = beastHeadCoding(input);
    if (v.status == 501 && coding && !tileproxy::beast::iequals(*coding, "chunked")) return v;
    if (v.status == 413 && !coding) return v;  // announced by Content-Length
  }
  Verdict refused;
  refused.kind = Kind::Refused;
  refused.status = 400;
  return refused;
}

// Ours, fed as the connection feeds it: the head over what has arrived, then
// the body by its framing. split > 0 first gives only input[0, split).
Verdict ourParse(std::string_view input, size_t split) {
  Verdict v;
  RequestHead head;
  tileproxy::http::ParseResult r;
  if (split > 0 && split < input.size()) {
    r = ParseRequestHead(input.substr(0, split), head);
    if (r.status == ParseStatus::Refused) {
      v.kind = Kind::Refused;
      v.status = r.refusal;
      return v;
    }
  }
  // Again over the whole input when the first part did not hold the whole head.
  if (split == 0 || split >= input.size() || r.status == ParseStatus::NeedMore) r = ParseRequestHead(input, head);
  if (r.status == ParseStatus::Refused) {
    v.kind = Kind::Refused;
    v.status = r.refusal;
    return v;
  }
  if (r.status == ParseStatus::NeedMore) return v;
  size_t at = r.consumed;
  std::string body;
  if (head.framing == BodyFraming::Length) {
    if (head.contentLength > tileproxy::http::kBodyLimit) {
      v.kind = Kind::Refused;
      v.status = 413;
      return v;
    }
    if (input.size() - at < head.contentLength) return v;
    body.assign(input.substr(at, head.contentLength));
    at += head.contentLength;
  } else if (head.framing == BodyFraming::Chunked) {
    v.chunked = true;
    ChunkedDecoder d;
    tileproxy::http::ParseResult b;
    std::string_view rest = input.substr(at);
    // The body in two reads as well, split where the head's split fell.
    size_t cut = split > at && split < input.size() ? split - at : 0;
    if (cut > 0) {
      b = d.Feed(rest.substr(0, cut), body);
      if (b.status == ParseStatus::Done) {
        at += b.consumed;
      } else if (b.status == ParseStatus::NeedMore) {
        b = d.Feed(rest.substr(cut), body);
        if (b.status == ParseStatus::Done) at += cut + b.consumed;
      }
    } else {
      b = d.Feed(rest, body);
      if (b.status == ParseStatus::Done) at += b.consumed;
    }
    if (b.status == ParseStatus::Refused) {
      v.kind = Kind::Refused;
      v.status = b.refusal;
      return v;
    }
    if (b.status == ParseStatus::NeedMore) return v;
  }
  v.kind = Kind::Request;
  v.method = std::string(head.method);
  v.target = std::string(head.target);
  v.version = head.version;
  for (auto& f : head.fields) v.fields.emplace_back(std::string(f.name), std::string(f.value));
  v.body = std::move(body);
  v.keepAlive = head.keepAlive;
  v.consumed = at;
  return v;
}

const char* kindName(Kind k) {
  return k == Kind::Request ? "request" : k == Kind::NeedMore ? "need more" : "refused";
}

[[noreturn]] void disagree(const char* what, std::string_view input, const Verdict& ours, const Verdict& ref) {
  std::fprintf(stderr, "request parser and Beast disagree on %s: ours %s %d, Beast %s %d\n", what,
               kindName(ours.kind), ours.status, kindName(ref.kind), ref.status);
  for (const Verdict* side : {&ours, &ref}) {
    std::fprintf(stderr, "%s: %s %s %d keep-alive %d, %zu bytes, body %zu\n", side == &ours ? "ours" : "Beast",
                 side->method.c_str(), side->target.c_str(), side->version, side->keepAlive, side->consumed,
                 side->body.size());
    for (auto& [n, v] : side->fields) std::fprintf(stderr, "  [%s] [%s]\n", n.c_str(), v.c_str());
  }
  std::fprintf(stderr, "input (%zu bytes): ", input.size());
  for (unsigned char c : input.substr(0, 400)) std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Deliberate differences: inputs where the two are allowed to differ, each
// with its reason. Returns true when this pair is one of them.
//
// - Beast refuses a line at its first bad byte; we judge a line once it is
//   whole. A client that stops inside a bad line waits for the head time-out
//   instead of a 400. Beast also waits for eight bytes of a version before it
//   judges one ("HT0" and a line end). Held: completing the input makes the
//   side that waited refuse it too.
//
// - A transfer coding other than plain "chunked" gets 501 as soon as the head
//   is read; Beast reads the body first, so a bad, oversized or unfinished
//   body got 400, 413 or a wait before.
//
// - A chunk-size line that is malformed and names a chunk over the body limit:
//   we judge the whole line (400), Beast stops at the size (413). Both refuse
//   and close.
//
// - Trailer fields are checked and dropped; Beast refuses a Transfer-Encoding
//   among them with 501 (its head said plain "chunked") before it looks at
//   what follows, where we may find a bad line (400), and a Content-Length
//   among them with 400. A Connection among them changes Beast's keep-alive,
//   not ours.
//
// - A quoted string in a chunk extension ends with its line: an unclosed one
//   is refused there (400); Beast reads on past the line end for the quote.
//
// - A head with Transfer-Encoding that is wrong in another way as well (a
//   malformed line, a Content-Length beside it, over the body limit): the two
//   may name different faults first, 501 or 400/413. Both refuse and close.
//
// - obs-fold (a field line that begins with SP or HTAB): we refuse it with
//   400, as RFC 9112 section 5.2 allows; Beast joins it to the value before.
bool deliberate(std::string_view input, const Verdict& ours, const Verdict& ref) {
  std::string_view head = input.substr(0, input.find("\r\n\r\n"));
  // In the head or among the trailer fields.
  bool folded = input.find("\r\n ") != std::string_view::npos || input.find("\r\n\t") != std::string_view::npos;
  if (ours.kind == Kind::Refused && ours.status == 400 && folded) return true;
  if (ours.kind == Kind::Refused && ours.status == 501) {
    auto coding = beastHeadCoding(input);
    if (coding && !tileproxy::beast::iequals(*coding, "chunked")) return true;
  }
  if (ours.kind == Kind::Refused && ours.status == 400 && ref.kind == Kind::Refused && ref.status == 413) {
    if (beastHeadCoding(input)) return true;
  }
  if ((ours.kind == Kind::Request ? ours.chunked : ours.kind == Kind::Refused && ours.status == 400) &&
      ref.kind == Kind::Refused && ref.status == 501) {
    auto coding = beastHeadCoding(input);
    if (coding && tileproxy::beast::iequals(*coding, "chunked")) return true;
  }
  if (ours.kind == Kind::Request && ours.chunked && ref.kind == Kind::Refused && ref.status == 400) {
    std::string trailer(input.substr(0, ours.consumed));
    trailer.erase(0, trailer.find("\r\n\r\n") + 4);
    for (char& c : trailer) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    if (trailer.find("\ncontent-length:") != std::string::npos) return true;
  }
  if (ours.kind == Kind::Refused && ours.status == 400 && ref.kind == Kind::NeedMore && beastHeadCoding(input)) {
    size_t headEnd = input.find("\r\n\r\n");
    if (headEnd != std::string_view::npos && input.find('"', headEnd) != std::string_view::npos) return true;
  }
  if (ours.kind == Kind::Refused && ref.kind == Kind::Refused && (ours.status == 501) != (ref.status == 501)) {
    std::string lowered(head);
    for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    if (lowered.find("\ntransfer-encoding:") != std::string::npos) return true;
  }
  std::string completed(input);
  completed += "\r\n\r\n";
  if (ours.kind == Kind::NeedMore && ref.kind == Kind::Refused) return ourParse(completed, 0).kind == Kind::Refused;
  // Eight more bytes after the line ends let Beast judge a short version.
  if (ours.kind == Kind::Refused && ref.kind == Kind::NeedMore)
    return beastParse(completed + "xxxxxxxx").kind == Kind::Refused;
  return false;
}

void compare(std::string_view input, const Verdict& ours, const Verdict& ref) {
  if (deliberate(input, ours, ref)) return;
  if (ours.kind != ref.kind) disagree("the verdict", input, ours, ref);
  if (ours.kind == Kind::Refused && ours.status != ref.status) disagree("the refusal", input, ours, ref);
  if (ours.kind != Kind::Request) return;
  if (ours.method != ref.method) disagree("the method", input, ours, ref);
  if (ours.target != ref.target) disagree("the target", input, ours, ref);
  if (ours.version != ref.version) disagree("the version", input, ours, ref);
  // Beast keeps a field next to the earlier ones of its name; what counts is
  // each name's values in order.
  auto byName = [](std::vector<std::pair<std::string, std::string>> f) {
    auto lower = [](std::string s) {
      for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      return s;
    };
    std::stable_sort(f.begin(), f.end(), [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
    return f;
  };
  auto mine = byName(ours.fields), theirs = byName(ref.fields);
  if (ours.chunked) {
    // Trailer fields: Beast adds them to the head's, after the earlier ones of
    // their name; we check and drop them, as a trailer must not pass for a
    // header field (a forged X-Forwarded-For after the body, say). Held: each
    // name's values of ours begin that name's values of Beast's.
    std::vector<std::pair<std::string, std::string>> kept;
    size_t j = 0;
    for (auto& f : mine) {
      while (j < theirs.size() && !(iequals(theirs[j].first, f.first) && theirs[j].second == f.second)) ++j;
      if (j == theirs.size()) break;
      kept.push_back(theirs[j++]);
    }
    theirs = std::move(kept);
  }
  if (mine != theirs) disagree("the fields", input, ours, ref);
  if (ours.body != ref.body) disagree("the body", input, ours, ref);
  // Several Connection fields are one list to us (RFC 9110 section 5.3);
  // Beast reads only one of them. Held: ours is what the whole list says.
  size_t connectionFields = 0;
  bool listClose = false, listKeepAlive = false;
  for (auto& [n, v] : ours.fields) {
    if (!iequals(n, "connection")) continue;
    ++connectionFields;
    for (std::string_view rest = v;;) {
      size_t comma = rest.find(',');
      std::string_view e = rest.substr(0, comma);
      while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
      while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
      listClose |= iequals(e, "close");
      listKeepAlive |= iequals(e, "keep-alive");
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // A Connection among the trailer fields counts for Beast's keep-alive; for
  // us it is dropped with the rest of the trailer. Held: ours is what the
  // head's own fields say.
  bool trailerConnection = false;
  if (ours.chunked) {
    std::string trailer(input.substr(0, ours.consumed));
    trailer.erase(0, trailer.find("\r\n\r\n") + 4);
    for (char& c : trailer) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    trailerConnection = trailer.find("\nconnection:") != std::string::npos;
  }
  bool expected = connectionFields > 1 || trailerConnection ? !listClose && (ours.version == 11 || listKeepAlive)
                                                            : ref.keepAlive;
  if (ours.keepAlive != expected) disagree("keep-alive", input, ours, ref);
  if (ours.consumed != ref.consumed) disagree("the message's size", input, ours, ref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks where the second read begins.
  size_t splitPick = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int i = 0; i < 8 && !input.empty(); ++i) {
    Verdict ref = beastParse(input);
    Verdict whole = ourParse(input, 0);
    compare(input, whole, ref);
    size_t split = splitPick * input.size() / 256;
    if (split > 0) compare(input, ourParse(input, split), ref);
    if (deliberate(input, whole, ref) || whole.kind != Kind::Request || whole.consumed == 0) break;
    input.remove_prefix(whole.consumed);
  }
  return 0;
}
