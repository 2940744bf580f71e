#include "provider/sources.hpp"

#include <charconv>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "settings/host_port.hpp"

namespace tileproxy::provider {
namespace {

constexpr std::string_view kOsmHostC = "c.tile.openstreetmap.org";

// The token and mirror host become part of the format text. ApplySettings admits no "%" in either,
// so formatTemplate meets just the verbs written here. Argument order belongs to each row: "osm"
// takes z, x, y after its letter, the others x, y, z, and "ostrel" has no server number; BuildURL
// must match it.
SourceTable makeTable(const Settings& s) {
  SourceTable t;
  t["osm"] = "https://%s.tile.openstreetmap.org/%d/%d/%d.png";
  t["google"] = "https://mt%d.google.cn/vt?lyrs=y&hl=zh-CN&gl=CN&x=%d&y=%d&z=%d";
  t["google_en"] = "https://mt%d.google.com/vt?lyrs=y&hl=en-US&gl=US&x=%d&y=%d&z=%d";
  t["google_nos"] = "https://mt%d.google.cn/vt?lyrs=s&x=%d&y=%d&z=%d";
  t["tianditu"] = "https://t%d.tianditu.gov.cn/DataServer?T=img_w&x=%d&y=%d&l=%d&tk=" + s.tiandituToken;
  t["tianditu_c"] = "https://t%d.tianditu.gov.cn/DataServer?T=cia_w&x=%d&y=%d&l=%d&tk=" + s.tiandituToken;
  t["tianditu_v"] = "https://t%d.tianditu.gov.cn/DataServer?T=vec_w&x=%d&y=%d&l=%d&tk=" + s.tiandituToken;
  t["ostrel"] = "http://" + s.mirrorHost + "/vt?lyrs=y&hl=en-US&gl=US&x=%d&y=%d&z=%d";
  return t;
}

// The table has its eight rows from its first use on; start-up refills it from
// the settings before the server accepts requests.
SourceTable& table() {
  // Callers hold a reference to this one object. A refill replaces its rows, so iterators and
  // template references taken before it must not be kept.
  static SourceTable t = makeTable(Settings{});
  return t;
}

std::string& token() {
  static std::string t;
  return t;
}

// True for an empty text; ApplySettings checks the length separately.
bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void appendInt(std::string& out, int64_t n) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars can't run out of
  // room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// One value for formatTemplate. The text is a view, so what it points at must outlive the call.
struct Arg {
  Arg(int64_t n) : number(n) {}
  Arg(std::string_view s) : text(s), isText(true) {}
  int64_t number = 0;
  std::string_view text;
  bool isText = false;
};

// Fills "%d" and "%s" in order; "%%" stands for "%".
std::string formatTemplate(std::string_view tmpl, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(tmpl.size() + 48);
  auto next = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    // A "%" that ends the template has no verb after it and is copied as it stands.
    if (c != '%' || i + 1 == tmpl.size()) {
      out.push_back(c);
      continue;
    }
    char verb = tmpl[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if ((verb == 'd' || verb == 's') && next != args.end()) {
      // The argument's own kind decides how it is written; the verb letter is not compared with
      // it.
      if (next->isText) out.append(next->text);
      else appendInt(out, next->number);
      ++next;
    } else {
      // An unknown verb, or one left over once the arguments are used up, stays visible in the
      // result.
      out.push_back('%');
      out.push_back(verb);
    }
  }
  return out;
}

}  // namespace

const SourceTable& providers() { return table(); }

bool IsProviderKey(std::string_view key) {
  for (const auto& row : table())
    if (row.first.size() == key.size() && key.compare(row.first) == 0) return true;
  return false;
}

int SourceIndex(std::string_view key) {
  // Asked for each stored tile served while the store's ceiling or tile
  // expiry is on, mostly for the key asked for last on the same thread.
  thread_local char lastKey[16];
  thread_local size_t lastSize = sizeof lastKey;  // none yet: no key is that long here
  thread_local int lastIndex = -1;
  if (key.size() == lastSize && std::memcmp(key.data(), lastKey, lastSize) == 0) return lastIndex;
  int i = 0;
  for (const auto& row : table()) {
    if (row.first.size() == key.size() && key.compare(row.first) == 0) break;
    ++i;
  }
  const int found = i < static_cast<int>(table().size()) ? i : -1;
  if (key.size() < sizeof lastKey) {
    std::memcpy(lastKey, key.data(), key.size());
    lastSize = key.size();
    lastIndex = found;
  }
  return found;
}

const std::string& TiandituToken() { return token(); }

std::optional<std::string> ApplySettings(const Settings& s) {
  if (!s.tiandituToken.empty() && (s.tiandituToken.size() != 32 || !isLowerHex(s.tiandituToken)))
    return std::string(kTokenEnv) + " must be 32 lower-case hexadecimal characters";
  if (!s.mirrorHost.empty() && !settings::IsHostPort(s.mirrorHost, false))
    return std::string(kMirrorEnv) + " must be host[:port] (a host name, an IPv4 address or a bracketed IPv6 "
                                     "address, and an optional port from 1 to 65535)";
  table() = makeTable(s);
  token() = s.tiandituToken;
  return std::nullopt;
}

std::optional<std::string> LoadSettings() {
  Settings s;
  // getenv needs a terminated string, which a string_view doesn't promise, hence the temporary.
  // The result points into the environment, not into that temporary.
  if (const char* t = std::getenv(std::string(kTokenEnv).c_str())) {
    if (!*t) return std::string(kTokenEnv) + " is set but empty: it must be 32 lower-case hexadecimal characters";
    s.tiandituToken = t;
  }
  if (const char* m = std::getenv(std::string(kMirrorEnv).c_str())) {
    if (!*m) return std::string(kMirrorEnv) + " is set but empty: it must be host[:port]";
    s.mirrorHost = m;
  }
  return ApplySettings(s);
}

std::string BuildURL(std::string_view key, int64_t x, int64_t y, int64_t z, int serverIndexValue) {
  const SourceTable& t = providers();
  // The table's std::less<> lets find take the string_view without building a std::string.
  auto it = t.find(key);
  if (it == t.end()) return {};
  const std::string& tmpl = it->second;
  if (key == "ostrel") return formatTemplate(tmpl, {Arg(x), Arg(y), Arg(z)});
  if (key == "osm") {
    static constexpr std::string_view letters[] = {"a", "b", "c"};
    std::string_view letter = serverIndexValue >= 0 && serverIndexValue < 3 ? letters[serverIndexValue] : "a";
    return formatTemplate(tmpl, {Arg(letter), Arg(z), Arg(x), Arg(y)});
  }
  return formatTemplate(tmpl, {Arg(int64_t{serverIndexValue}), Arg(x), Arg(y), Arg(z)});
}

std::vector<upstream::Header> HeaderProfile(std::string_view key, std::string_view host) {
  if (key == "osm") {
    return {
        {"authority", std::string(kOsmHostC)},
        {"sec-ch-ua", "\" Not;A Brand\";v=\"99\", \"Microsoft Edge\";v=\"97\", \"Chromium\";v=\"97\""},
        {"sec-ch-ua-mobile", "?0"},
        {"user-agent",
         "Mozilla / 5.0(X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/97.0.4692.71 "
         "Safari/537.36 Edg/97.0.1072.54"},
        {"sec-ch-ua-platform", "\"Linux\""},
        {"accept", "image / webp, image / apng, image/svg + xml, image /*,*/ *, ; q = 0.8"},
        {"sec-fetch-site", "cross - site"},
        {"sec-fetch-mode", "no - cors"},
        {"sec-fetch-dest", "image"},
        {"accept-language", "zh - CN, zh; q = 0.9, en; q = 0.8, en-GB; q = 0.7, en-US; q = 0.6"},
    };
  }
  return {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8,application/"
       "signed-exchange;v=b3;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6"},
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/90.0.4430.85 Safari/537.36 Edg/90.0.818.46"},
      {"Connection", "keep-alive"},
      {"Cache-Control", "max-age=0"},
      {"Host", std::string(host)},
  };
}

std::string MaskToken(std::string_view text) {
  // Nearly every text shown has neither a key nor the token: a copy.
  const std::string& tk = token();
  // The token is searched for as well as "tk=", because an error text can hold it without its key.
  if (text.find("tk=") == std::string_view::npos && (tk.empty() || text.find(tk) == std::string_view::npos))
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The "?" or "&" before it makes this a whole query key: "&tk=abc" matches, "&mtk=abc"
    // doesn't.
    bool atKey = text.compare(i, 3, "tk=") == 0 && i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
    if (!atKey) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i + 3;
    // Besides "&" and "#", the value ends at characters that can follow a URL inside a longer
    // message, so the text after it survives.
    while (end < text.size() && text[end] != '&' && text[end] != '#' && text[end] != ' ' && text[end] != '\n' &&
           text[end] != '"' && text[end] != ')')
      ++end;
    // An empty value went out as it is shown: masking it would suggest a token.
    out.append(end == i + 3 ? "tk=" : "tk=***");
    i = end;
  }
  // A token that turns up anywhere else (in an error text, say) is hidden too.
  if (!tk.empty()) {
    // The search resumes after the three stars just written, so it always moves forward.
    for (size_t pos = out.find(tk); pos != std::string::npos; pos = out.find(tk, pos + 3)) out.replace(pos, tk.size(), "***");
  }
  return out;
}

}  // namespace tileproxy::provider
