#include "stages/stack_trace.hpp"
#include "text/ascii.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include <boost/stacktrace/frame.hpp>

namespace tileproxy::http {
namespace {

// The lines of source files, read at most once per printed trace.
class SourceFiles {
 public:
  // nullptr when the file can't be read.
  const std::vector<std::string>* Lines(const std::string& path) {
    auto it = files_.find(path);
    if (it == files_.end()) {
      std::optional<std::vector<std::string>> lines;
      std::ifstream in(path);
      if (in) {
        lines.emplace();
        for (std::string line; std::getline(in, line);) lines->push_back(std::move(line));
      }
      it = files_.emplace(path, std::move(lines)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::map<std::string, std::optional<std::vector<std::string>>> files_;
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string ShortFunctionName(std::string_view name) {
  // GCC marks outlined parts and coroutine bodies as " [clone .actor]" and the like.
  for (size_t clone; (clone = name.rfind(" [clone ")) != std::string_view::npos && name.back() == ']';)
    name = name.substr(0, clone);

  // Walk the name at nesting depth 0: note each "::", a blank that ends a
  // leading return type, and where the last parameter list opens.
  std::vector<size_t> seps;  // index of the first ':' of each "::"
  size_t start = 0;
  size_t params = name.size();
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    std::string_view rest = name.substr(i);
    if (depth == 0 && startsWith(rest, "(anonymous namespace)")) {
      i += std::string_view("(anonymous namespace)").size() - 1;
      continue;
    }
    if (startsWith(rest, "operator")) {
      // The operator's own symbol belongs to the name: operator(), operator<, operator->.
      size_t j = i + 8;
      if (startsWith(name.substr(j), "()")) j += 2;
      else
        while (j < name.size() && std::string_view("<>=!+-*/%&|^~[],").find(name[j]) != std::string_view::npos) ++j;
      i = j - 1;
      continue;
    }
    char c = name[i];
    if (c == '<' || c == '(' || c == '{' || c == '[') {
      if (depth == 0 && c == '(') params = i;
      ++depth;
    } else if (c == '>' || c == ')' || c == '}' || c == ']') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      seps.push_back(i);
      ++i;
    } else if (depth == 0 && c == ' ' && seps.empty() && params == name.size()) {
      start = i + 1;
    }
  }
  // Leading lower-case qualifiers are namespaces (tileproxy::http::, std::, boost::asio::).
  size_t from = start;
  for (size_t sep : seps) {
    if (sep < from || sep >= params) continue;
    std::string_view component = name.substr(from, sep - from);
    bool isNamespace = component == "(anonymous namespace)" ||
                       (!component.empty() && component[0] >= 'a' && component[0] <= 'z' &&
                        component.find_first_of("<({") == std::string_view::npos);
    if (!isNamespace) break;
    from = sep + 2;
  }
  // Template arguments make asio's frames unreadable; the name alone says enough.
  std::string out;
  int angle = 0;
  std::string_view kept = name.substr(from, params - from);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (startsWith(kept.substr(i), "operator")) {
      size_t j = i + 8;
      while (j < kept.size() && std::string_view("<>=!+-*/%&|^~[](),").find(kept[j]) != std::string_view::npos) ++j;
      if (angle == 0) out.append(kept.substr(i, j - i));
      i = j - 1;
    } else if (kept[i] == '<') {
      ++angle;
    } else if (kept[i] == '>' && angle > 0) {
      --angle;
    } else if (angle == 0) {
      out.push_back(kept[i]);
    }
  }
  return out;
}

std::string FormatStackTrace(const StackTrace& trace) {
  std::string out;
  SourceFiles sources;
  for (size_t i = 0; i < trace.size; ++i) {
    void* pc = trace.frames[i];
    if (pc == nullptr) continue;
    // A return address can lie past the end of a call to a function that never
    // returns; one byte back is always inside the calling instruction.
    boost::stacktrace::frame f(static_cast<const char*>(pc) - 1);
    std::string file = f.source_file();
    size_t line = f.source_line();
    if (file.empty()) {
      Dl_info info{};
      file = dladdr(pc, &info) && info.dli_fname && *info.dli_fname ? info.dli_fname : "???";
      line = 0;
    }
    char tail[48];
    std::snprintf(tail, sizeof tail, ":%zu (0x%llx)\n", line,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pc)));
    out += file;
    out += tail;
    if (const auto* lines = line > 0 ? sources.Lines(file) : nullptr) {
      out += '\t';
      out += ShortFunctionName(f.name());
      out += ": ";
      if (line <= lines->size()) out += text::TrimSpace((*lines)[line - 1]);
      else out += "???";
      out += '\n';
    }
  }
  return out;
}

}  // namespace tileproxy::http
