#include "static/file_server.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file/open.hpp"
#include "hot/hot_files.hpp"
#include "text/ascii.hpp"
#include "http/body_stream.hpp"
#include "static/file_body.hpp"
#include "static/http_date.hpp"
#include "static/mime.hpp"
#include "static/range.hpp"
#include "http/sniff.hpp"
#include "static/type_cache.hpp"
#include "http/url_codec.hpp"

namespace tileproxy::http {
namespace {

constexpr std::string_view kIndexPage = "/index.html";

using file::Fd;
using file::Opened;

// Held files come from the hot-file table when it is enabled; directories never do.
Opened openPath(const MappedPath& p) { return hot::OpenForReading(p.text, p.length, true); }

void appendNumber(std::string& out, uint64_t v) { out.append(std::to_string(v)); }

void appendContentRange(std::string& out, const ByteRange& r, uint64_t size) {
  out.append("bytes ");
  appendNumber(out, r.start);
  out.push_back('-');
  appendNumber(out, r.Last());
  out.push_back('/');
  appendNumber(out, size);
}

// Several stretches of a file as multipart/byteranges: each part's head is
// built when the part is reached, its bytes read straight from the file.
class MultipartBody final : public BodyStream {
 public:
  MultipartBody(Opened file, std::vector<ByteRange> ranges, std::string boundary, std::string_view type,
                uint64_t fileSize)
      : file_(std::move(file)), ranges_(std::move(ranges)), boundary_(std::move(boundary)), type_(type), fileSize_(fileSize) {
    std::string scratch;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      scratch.clear();
      partHead(i, scratch);
      size_ += scratch.size() + ranges_[i].length;
    }
    scratch.clear();
    closing(scratch);
    size_ += scratch.size();
  }

  uint64_t Size() const override { return size_; }

  ssize_t Read(char* buf, size_t len) override {
    size_t done = 0;
    while (done < len) {
      if (headAt_ < head_.size()) {
        size_t n = std::min(len - done, head_.size() - headAt_);
        std::memcpy(buf + done, head_.data() + headAt_, n);
        headAt_ += n;
        done += n;
        continue;
      }
      if (dataLeft_ > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, dataLeft_));
        ssize_t n = file::PreadFull(file_.Descriptor(), buf + done, want, dataAt_);
        if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : n;
        dataAt_ += static_cast<uint64_t>(n);
        dataLeft_ -= static_cast<uint64_t>(n);
        done += static_cast<size_t>(n);
        continue;
      }
      head_.clear();
      headAt_ = 0;
      if (next_ < ranges_.size()) {
        partHead(next_, head_);
        dataAt_ = ranges_[next_].start;
        dataLeft_ = ranges_[next_].length;
        ++next_;
      } else if (!closed_) {
        closing(head_);
        closed_ = true;
      } else {
        break;
      }
    }
    return static_cast<ssize_t>(done);
  }

 private:
  void partHead(size_t i, std::string& out) const {
    if (i > 0) out.append("\r\n");
    out.append("--").append(boundary_).append("\r\n");
    out.append("Content-Type: ").append(type_).append("\r\n");
    out.append("Content-Range: ");
    appendContentRange(out, ranges_[i], fileSize_);
    out.append("\r\n\r\n");
  }
  void closing(std::string& out) const { out.append("\r\n--").append(boundary_).append("--\r\n"); }

  Opened file_;
  std::vector<ByteRange> ranges_;
  std::string boundary_;
  std::string type_;
  uint64_t fileSize_;
  uint64_t size_ = 0;

  std::string head_;
  size_t headAt_ = 0;
  uint64_t dataAt_ = 0, dataLeft_ = 0;
  size_t next_ = 0;
  bool closed_ = false;
};

std::string randomBoundary() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(60, '0');
  for (size_t i = 0; i < out.size(); i += 16) {
    uint64_t v = engine();
    for (size_t k = 0; k < 16 && i + k < out.size(); ++k, v >>= 4) out[i + k] = hex[v & 15];
  }
  return out;
}

// path.Base of a "/"-separated path: its last element, trailing slashes aside.
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A redirect relative to the request path, with the query kept.
void localRedirect(Context& ctx, std::string_view target) {
  std::string location = EscapePath(target);
  if (!ctx.RawQuery().empty()) location.append("?").append(ctx.RawQuery());
  ctx.Header("Location", location);
  ctx.Status(301);
  ctx.WriteHeaderNow();
}

// A plain-text error answer: the message and a line feed.
void serveError(Context& ctx, int status, std::string_view message) {
  ctx.Header("Content-Length", "");
  ctx.Header("Content-Type", "text/plain; charset=utf-8");
  ctx.Header("X-Content-Type-Options", "nosniff");
  ctx.Status(status);
  std::string body(message);
  body.push_back('\n');
  ctx.Write(body);
}

void serveOpenError(Context& ctx, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      serveError(ctx, 404, "404 page not found");
      return;
    case EACCES:
    case EPERM:
      serveError(ctx, 403, "403 Forbidden");
      return;
    default:
      serveError(ctx, 500, "500 Internal Server Error");
  }
}

void notModified(Context& ctx) {
  ctx.Header("Content-Type", "");
  ctx.Header("Content-Length", "");
  ctx.Header("Content-Encoding", "");
  ctx.Status(304);
  ctx.WriteHeaderNow();
}

// --- the modification time and the preconditions on it ---

struct ModTime {
  int64_t seconds = 0;  // whole seconds: the precision of an HTTP date
  bool zero = false;    // unknown (the epoch itself): no validator to offer
};

ModTime modTimeOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0};
}

// The file's own time, also when it lies in the future: the preconditions are
// judged against this same value, so a client that sends back what it got
// revalidates as it should.
void setLastModified(Context& ctx, const ModTime& m) {
  if (m.zero) return;
  char text[kHTTPDateLength];
  if (FormatHTTPDate(m.seconds, text)) ctx.Header("Last-Modified", std::string_view(text, kHTTPDateLength));
}

enum class Cond { None, True, False };

bool isGetOrHead(const Context& ctx) { return ctx.Method() == "GET" || ctx.Method() == "HEAD"; }

bool isOWS(char c) { return c == ' ' || c == '\t'; }

// Scans an entity-tag at s[i] (W/"..." or "..."); advances i past it.
bool scanEntityTag(std::string_view s, size_t& i) {
  if (s.substr(i, 2) == "W/") i += 2;
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c != 0x21 && (c < 0x23 || c == 0x7F)) return false;
  }
  return false;
}

// Whether any field of this name, read as a list of entity tags, holds "*".
// We produce no entity tags, so no other member can match anything. Returns
// None when the request has no such field, True when "*" is listed.
Cond listHoldsStar(const Context& ctx, std::string_view name) {
  bool present = false;
  for (const auto& field : ctx.Req().fields()) {
    if (!text::EqualsIgnoreCase(field.name, name)) continue;
    std::string_view v = field.value;
    present = present || !v.empty();
    size_t i = 0;
    while (i < v.size()) {
      if (isOWS(v[i]) || v[i] == ',') {
        ++i;
        continue;
      }
      if (v[i] == '*') return Cond::True;
      if (!scanEntityTag(v, i)) break;  // not a list we can read any further
    }
  }
  return present ? Cond::False : Cond::None;
}

Cond checkIfMatch(const Context& ctx) { return listHoldsStar(ctx, "If-Match"); }

Cond checkIfNoneMatch(const Context& ctx) {
  Cond c = listHoldsStar(ctx, "If-None-Match");
  if (c == Cond::None) return c;
  return c == Cond::True ? Cond::False : Cond::True;
}

Cond checkIfUnmodifiedSince(const Context& ctx, const ModTime& m) {
  std::string_view v = ctx.GetHeader("If-Unmodified-Since");
  if (v.empty() || m.zero) return Cond::None;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::None;
  return m.seconds <= *t ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const Context& ctx, const ModTime& m) {
  if (!isGetOrHead(ctx)) return Cond::None;
  std::string_view v = ctx.GetHeader("If-Modified-Since");
  if (v.empty() || m.zero) return Cond::None;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::None;
  return m.seconds <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const Context& ctx, const ModTime& m) {
  std::string_view v = ctx.GetHeader("If-Range");
  if (v.empty()) return Cond::None;
  if (v.front() == '"' || v.substr(0, 3) == "W/\"") return Cond::False;  // an entity tag: never ours
  if (m.zero) return Cond::False;
  auto t = ParseHTTPDate(v);
  return t && *t == m.seconds ? Cond::True : Cond::False;
}

enum class Verdict { Serve, NotModified, PreconditionFailed };

// The order of evaluation of RFC 7232, section 6.
Verdict checkPreconditions(const Context& ctx, const ModTime& m) {
  Cond c = checkIfMatch(ctx);
  if (c == Cond::None) c = checkIfUnmodifiedSince(ctx, m);
  if (c == Cond::False) return Verdict::PreconditionFailed;
  switch (checkIfNoneMatch(ctx)) {
    case Cond::False:
      return isGetOrHead(ctx) ? Verdict::NotModified : Verdict::PreconditionFailed;
    case Cond::None:
      if (checkIfModifiedSince(ctx, m) == Cond::False) return Verdict::NotModified;
      break;
    case Cond::True:
      break;
  }
  return Verdict::Serve;
}

// The empty listing of a directory: directory reading is off, so no entry is
// ever shown. It sets no status of its own.
void serveDirectory(Context& ctx, const struct stat& st) {
  ModTime m = modTimeOf(st);
  if (checkIfModifiedSince(ctx, m) == Cond::False) {
    notModified(ctx);
    return;
  }
  setLastModified(ctx, m);
  ctx.Header("Content-Type", "text/html; charset=utf-8");
  ctx.Write("<pre>\n</pre>\n");
}

void serveContent(Context& ctx, Opened file, std::string_view name) {
  const struct stat st = file.st;
  ModTime m = modTimeOf(st);
  setLastModified(ctx, m);
  switch (checkPreconditions(ctx, m)) {
    case Verdict::PreconditionFailed:
      ctx.Status(412);
      ctx.WriteHeaderNow();
      return;
    case Verdict::NotModified:
      notModified(ctx);
      return;
    case Verdict::Serve:
      break;
  }

  std::string given;  // a type set before us stands (a copy: the header map may move)
  std::string_view type;
  if (ctx.ResponseHeader().Has("Content-Type")) {
    given = std::string(ctx.ResponseHeader().Get("Content-Type"));
    type = given;
  } else {
    type = TypeByExtension(ExtensionOf(name));
    if (type.empty()) type = RememberedType(st);
    if (type.empty()) {
      char head[kSniffLength];
      // Asking for no more than the file holds spares a read that only finds its end.
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof head, static_cast<uint64_t>(st.st_size)));
      ssize_t n = want == 0 ? 0 : file::PreadFull(file.Descriptor(), head, want, 0);
      if (n < 0) {
        serveError(ctx, 500, "seeker can't seek");
        return;
      }
      type = DetectContentType(std::string_view(head, static_cast<size_t>(n)));
      RememberType(st, type);
    }
    ctx.Header("Content-Type", type);
  }

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // HEAD gets the header fields a GET would, ranges included; If-Range
  // withdraws the ranges when the representation changed since the client's copy.
  std::string_view rangeHeader = isGetOrHead(ctx) ? ctx.GetHeader("Range") : std::string_view();
  if (!rangeHeader.empty() && checkIfRange(ctx, m) == Cond::False) rangeHeader = {};

  RangeSet set = ParseRange(rangeHeader, size);
  if (set.outcome == RangeOutcome::Malformed) {
    serveError(ctx, 416, "invalid range");
    return;
  }
  if (set.outcome == RangeOutcome::NoOverlap) {
    ctx.Header("Content-Range", "bytes */" + std::to_string(size));
    serveError(ctx, 416, "invalid range: failed to overlap");
    return;
  }
  if (set.outcome == RangeOutcome::Ranges && ServeWhole(set.ranges, size)) set.ranges.clear();

  int code = 200;
  std::unique_ptr<BodyStream> body;
  if (set.ranges.size() == 1) {
    const ByteRange& r = set.ranges.front();
    std::string cr;
    appendContentRange(cr, r, size);
    ctx.Header("Content-Range", cr);
    code = 206;
    body = std::make_unique<FileBody>(std::move(file), r.start, r.length);
  } else if (set.ranges.size() > 1) {
    std::string boundary = randomBoundary();
    body = std::make_unique<MultipartBody>(std::move(file), std::move(set.ranges), boundary, type, size);
    ctx.Header("Content-Type", "multipart/byteranges; boundary=" + boundary);
    code = 206;
  } else {
    body = std::make_unique<FileBody>(std::move(file), 0, size);
  }

  ctx.Header("Accept-Ranges", "bytes");
  ctx.Header("Content-Length", std::to_string(body->Size()));
  ctx.Status(code);
  if (ctx.Method() == "HEAD" || body->Size() == 0) {
    ctx.WriteHeaderNow();
    return;
  }
  ctx.WriteStream(std::move(body));
}

}  // namespace

FileServer::FileServer(std::string root) : root_(std::move(root)) {
  if (root_.empty()) root_ = ".";
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

bool FileServer::MapPath(std::string_view urlPath, MappedPath& out) const {
  if (urlPath.find('\0') != std::string_view::npos) return false;
  // A root of "/" contributes nothing: every mapped path starts with "/" anyway.
  std::string_view root = root_ == "/" ? std::string_view() : std::string_view(root_);
  if (root.size() >= MappedPath::kMax) return false;
  if (!root.empty()) std::memcpy(out.text, root.data(), root.size());
  const size_t base = root.size();
  size_t n = base;
  size_t i = 0;
  while (i < urlPath.size()) {
    size_t j = urlPath.find('/', i);
    if (j == std::string_view::npos) j = urlPath.size();
    std::string_view seg = urlPath.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      while (n > base && out.text[n - 1] != '/') --n;
      if (n > base) --n;
      continue;
    }
    if (n + 1 + seg.size() >= MappedPath::kMax) return false;
    out.text[n++] = '/';
    std::memcpy(out.text + n, seg.data(), seg.size());
    n += seg.size();
  }
  if (n == 0) out.text[n++] = '/';
  out.text[n] = '\0';
  out.length = n;
  return true;
}

file::Opened FileServer::Open(std::string_view urlPath) const {
  MappedPath p;
  if (!MapPath(urlPath, p)) {
    Opened refused;
    refused.error = ENOENT;
    return refused;
  }
  return openPath(p);
}

void FileServer::Serve(Context& ctx, std::string_view url) const { serve(ctx, url, nullptr); }

void FileServer::Serve(Context& ctx, std::string_view url, file::Opened opened) const {
  serve(ctx, url, &opened);
}

void FileServer::serve(Context& ctx, std::string_view url, file::Opened* opened) const {
  std::string rooted;
  if (url.empty() || url.front() != '/') {
    rooted = "/" + std::string(url);
    url = rooted;
  }
  if (url.ends_with(kIndexPage)) {
    localRedirect(ctx, "./");
    return;
  }

  MappedPath p;
  if (!MapPath(url, p)) {
    serveOpenError(ctx, ENOENT);
    return;
  }
  Opened o = opened ? std::move(*opened) : openPath(p);
  if (o.error != 0) {
    serveOpenError(ctx, o.error);
    return;
  }

  bool isDir = S_ISDIR(o.st.st_mode);
  bool slash = url.back() == '/';
  if (isDir && !slash) {
    localRedirect(ctx, std::string(baseName(url)) + "/");
    return;
  }
  if (!isDir && slash) {
    localRedirect(ctx, "../" + std::string(baseName(url)));
    return;
  }
  if (!isDir) {
    serveContent(ctx, std::move(o), p.View());
    return;
  }

  // A directory: its index page stands in for it when there is one.
  if (p.length + kIndexPage.size() < MappedPath::kMax) {
    size_t n = p.length;
    if (n == 1 && p.text[0] == '/') n = 0;
    std::memcpy(p.text + n, kIndexPage.data(), kIndexPage.size());
    p.text[n + kIndexPage.size()] = '\0';
    p.length = n + kIndexPage.size();
    Opened index = openPath(p);
    if (index.error == 0 && S_ISREG(index.st.st_mode)) {
      serveContent(ctx, std::move(index), p.View());
      return;
    }
  }
  serveDirectory(ctx, o.st);
}

}  // namespace tileproxy::http
