// Serving one file or directory of a directory tree for a request path: the
// index.html and slash redirects, an always-empty directory listing (directory
// reading stays off), "Last-Modified" with the conditional requests of RFC 7232,
// content type by extension or by sniffing, and byte ranges (RFC 7233). File
// bodies are streamed from the open file after the handler chain, never held
// whole in memory. No request path can name anything outside the root.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "file/open.hpp"
#include "http/context.hpp"

namespace tileproxy::http {

// A file system path built from a request path; NUL-terminated.
struct MappedPath {
  static constexpr size_t kMax = 4096;
  char text[kMax];
  size_t length = 0;
  std::string_view View() const { return {text, length}; }
};

class FileServer {
 public:
  // root is the directory served ("" serves "."); it need not exist.
  explicit FileServer(std::string root);

  // Maps a request path below the mount onto the root: "." and ".." segments
  // resolved (".." never climbs above the root), repeated "/" collapsed, a
  // trailing "/" dropped. False for a path holding a NUL byte or one too long.
  bool MapPath(std::string_view urlPath, MappedPath& out) const;

  // Opens the regular file or directory urlPath names, for reading; error is
  // set (ENOENT for a refused path or another kind of file) when it can't.
  file::Opened Open(std::string_view urlPath) const;

  // Answers the request in ctx for urlPath (the request path below the mount,
  // as received): status and header fields under the status rule, and the body
  // (buffered for short answers, the open file itself otherwise).
  void Serve(Context& ctx, std::string_view urlPath) const;
  // The same with what Open gave for urlPath, so the path is opened only once.
  void Serve(Context& ctx, std::string_view urlPath, file::Opened opened) const;

  const std::string& Root() const { return root_; }

 private:
  void serve(Context& ctx, std::string_view urlPath, file::Opened* opened) const;

  std::string root_;
};

}  // namespace tileproxy::http
