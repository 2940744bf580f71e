/*
 * Checks which content type DetectContentType derives from the leading bytes of a body. Small
 * builders make the binary inputs, one table runs through the families of signatures with near
 * misses beside them, and a last test probes the edge of the window of kSniffLength bytes. Input
 * that matches no signature falls back to plain text or, if it holds binary control bytes, to
 * application/octet-stream.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tileproxy::http {
namespace {

// Takes ints so that values above 127 can be listed without a narrowing error, and keeps zero
// bytes, at which a plain literal converted to a string would stop.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Most significant byte first: 1024 becomes 00 00 04 00.
std::string be32(uint32_t v) {
  return bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255),
                static_cast<int>(v & 255)});
}

// An ISO base media "ftyp" box with a major brand and compatible brands.
std::string ftyp(const std::string& major, std::initializer_list<const char*> compatible) {
  // The four zero bytes are the minor version, which stands between the major brand and the
  // compatible ones. Brands must be four characters each, or those after them shift.
  std::string body = "ftyp" + major + std::string(4, '\0');
  for (const char* c : compatible) body += c;
  // The box size counts its own four bytes: with one compatible brand the body has 16 bytes and
  // the size is 20. The "moov" after it lies outside the box.
  return be32(static_cast<uint32_t>(body.size() + 4)) + body + "moov";
}

// An MPEG-1 layer III frame header (128 kbit/s, 44.1 kHz, no padding: 417 bytes)
// followed by its frame and another header when `second` holds.
std::string mp3Frames(bool second) {
  // The length follows from the header: 144 × 128000 / 44100 = 417.96, cut to 417. It includes
  // these four header bytes, so resize pads to the whole frame.
  std::string frame = bytes({0xFF, 0xFB, 0x90, 0x00});
  frame.resize(417, '\x55');
  // Lands at offset 417, just where the first header says the next frame begins.
  if (second) frame += bytes({0xFF, 0xFB, 0x90, 0x00});
  return frame;
}

// The data is a std::string so that it can hold zero bytes, but a row given as a plain literal
// ends at its first one: "BM\x36\x00" arrives as three bytes. Rows that must go on past a zero
// pass a length or use bytes().
struct Case {
  const char* name;
  std::string data;
  const char* type;
};

TEST(Sniff, Families) {
  // The third byte, 0x08, names deflate as the method; the row "gzip needs deflate" has 0x07 there
  // and is not recognised.
  const std::string gzip = bytes({0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03});
  // Some literals are split, as in "\x04" "AIFF", because a hex escape would otherwise swallow the
  // A as another digit. The webm and matroska rows open with the same signature and differ in the
  // document type that follows. A vertical tab is neither skipped nor taken for text, which is why
  // that row ends as binary.
  const Case cases[] = {
      // Markup: case-insensitive, leading whitespace skipped, a tag-terminating byte required.
      {"doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"doctype lower", "<!doctype html>", "text/html; charset=utf-8"},
      {"html after whitespace", " \t\r\n\x0c<HTML>", "text/html; charset=utf-8"},
      {"head", "<head>", "text/html; charset=utf-8"},
      {"script with space", "<script src=x>", "text/html; charset=utf-8"},
      {"iframe", "<iframe>", "text/html; charset=utf-8"},
      {"h1", "<h1>T</h1>", "text/html; charset=utf-8"},
      {"div", "<div>", "text/html; charset=utf-8"},
      {"font", "<font>", "text/html; charset=utf-8"},
      {"table", "<table>", "text/html; charset=utf-8"},
      {"a", "<a href=x>", "text/html; charset=utf-8"},
      {"style", "<style>", "text/html; charset=utf-8"},
      {"title", "<title>", "text/html; charset=utf-8"},
      {"b", "<b>", "text/html; charset=utf-8"},
      {"body", "<BODY>", "text/html; charset=utf-8"},
      {"br", "<br >", "text/html; charset=utf-8"},
      {"p", "<p>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag without terminator", "<html", "text/plain; charset=utf-8"},
      {"tag with other byte", "<htmlx>", "text/plain; charset=utf-8"},
      {"vertical tab is no whitespace", "\x0b<html>", "application/octet-stream"},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf skips no whitespace", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks.
      {"utf-16be bom", bytes({0xFE, 0xFF, 0x00, 0x41}), "text/plain; charset=utf-16be"},
      {"utf-16le bom", bytes({0xFF, 0xFE, 0x41, 0x00}), "text/plain; charset=utf-16le"},
      {"utf-8 bom", bytes({0xEF, 0xBB, 0xBF, 0x41}), "text/plain; charset=utf-8"},
      // Images.
      {"icon", bytes({0x00, 0x00, 0x01, 0x00, 0x01}), "image/x-icon"},
      {"cursor", bytes({0x00, 0x00, 0x02, 0x00, 0x01}), "image/x-icon"},
      {"bmp", "BM\x36\x00", "image/bmp"},
      {"gif87a", "GIF87a...", "image/gif"},
      {"gif89a", "GIF89a...", "image/gif"},
      {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
      {"png", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13}), "image/png"},
      {"jpeg", bytes({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
      // Audio and video.
      {"aiff", "FORM\x01\x02\x03\x04" "AIFF", "audio/aiff"},
      {"id3", "ID3\x04\x00", "audio/mpeg"},
      {"ogg", std::string("OggS\0\x02", 6), "application/ogg"},
      {"midi", std::string("MThd\0\0\0\x06\0\x01", 10), "audio/midi"},
      {"avi", "RIFF\x01\x02\x03\x04" "AVI LIST", "video/avi"},
      {"wave", "RIFF\x01\x02\x03\x04" "WAVEfmt ", "audio/wave"},
      {"mp4 major brand", ftyp("mp42", {"isom"}), "video/mp4"},
      {"mp4 compatible brand", ftyp("isom", {"iso2", "mp41"}), "video/mp4"},
      {"ftyp without mp4 brand", ftyp("qt  ", {"qt  "}), "application/octet-stream"},
      {"webm", bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0x82, 0x84, 'w', 'e', 'b', 'm', 0x42,
                      0x87, 0x81, 0x02}),
       "video/webm"},
      {"matroska is not webm", bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x82, 0x88, 'm', 'a', 't', 'r', 'o', 's', 'k',
                                      'a', 0x42, 0x87, 0x81, 0x02}),
       "application/octet-stream"},
      {"mp3 without id3", mp3Frames(true), "audio/mpeg"},
      {"one mp3 frame is not enough", mp3Frames(false), "application/octet-stream"},
      // Fonts.
      {"eot", std::string(34, '\x01') + "LP" + std::string(4, '\x02'), "application/vnd.ms-fontobject"},
      {"ttf", bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x0A}), "font/ttf"},
      {"otf", "OTTO\x00\x0A", "font/otf"},
      {"ttc", "ttcf\x00\x01", "font/collection"},
      {"woff", "wOFF\x00\x01", "font/woff"},
      {"woff2", "wOF2\x00\x01", "font/woff2"},
      // Archives.
      {"gzip", gzip, "application/x-gzip"},
      {"gzip needs deflate", bytes({0x1F, 0x8B, 0x07, 0x00}), "application/octet-stream"},
      {"zip", "PK\x03\x04\x14\x00", "application/zip"},
      {"rar", bytes({'R', 'a', 'r', '!', 0x1A, 0x07, 0x00, 0xCF}), "application/x-rar-compressed"},
      // Text or binary.
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "just some words\r\n\tand a tab\x0c\x1b[0m", "text/plain; charset=utf-8"},
      {"utf-8 text", "h\xC3\xA9llo w\xC3\xB6rld", "text/plain; charset=utf-8"},
      {"json", "{\"tiles\": [\"{z}/{x}/{y}.terrain\"]}", "text/plain; charset=utf-8"},
      {"nul byte", std::string("abc\0def", 7), "application/octet-stream"},
      {"control byte", "abc\x01", "application/octet-stream"},
      {"unit separator", "abc\x1f", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.name;
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  // Fills the window exactly, so the zero byte appended below is the first one out of sight.
  std::string text(kSniffLength, 'a');
  EXPECT_EQ(DetectContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  // The same byte moved to the last place inside the window now makes the data binary.
  text.back() = '\0';
  EXPECT_EQ(DetectContentType(text), "application/octet-stream");

  // Markup after 512 bytes of whitespace is out of sight.
  std::string spaces(kSniffLength - 6, ' ');
  // 506 spaces and the six characters of the tag make 512, so the closing bracket is the last byte
  // seen.
  EXPECT_EQ(DetectContentType(spaces + "<html>"), "text/html; charset=utf-8");
  // One more space pushes the bracket out. What remains is an unterminated tag, which counts as
  // plain text.
  EXPECT_EQ(DetectContentType(spaces + " <html>"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(kSniffLength + 10, ' ') + "<html>"), "text/plain; charset=utf-8");

  // An MP4 box that doesn't fit in the window is not recognised.
  std::string bigBox = be32(1024) + "ftypisom" + std::string(4, '\0') + "mp41";
  // The box claims 1024 bytes and the data really has 2048, so it is the window that is too small,
  // not the input. The mp41 brand at offset 16 is in view and still does not count, and the zero
  // padding makes the rest binary.
  bigBox.resize(2048, '\0');
  EXPECT_EQ(DetectContentType(bigBox), "application/octet-stream");
}

}  // namespace
}  // namespace tileproxy::http
