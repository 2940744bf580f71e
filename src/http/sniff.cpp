/*
 * Guesses a media type from the first bytes of a body by trying signatures in a set order, the
 * first hit deciding. DetectContentType clips the input once and works out where leading
 * whitespace ends, for the markup rows. Fixed signatures are tables of Pattern rows walked by
 * firstMatch and matches; MP4, WebM and MP3 have their own parsers because their lengths and
 * offsets vary. When nothing hits, a scan for control bytes chooses between binary and plain text.
 * No state is kept, and the results point at string literals, so they outlive the input.
 */
#include "http/sniff.hpp"

#include <cstdint>

namespace tileproxy::http {
namespace {

using Bytes = std::basic_string_view<unsigned char>;

// A byte pattern with its mask. In the pattern, kTT stands for a
// tag-terminating byte (space or ">"); its mask byte is ignored.
constexpr unsigned kTT = 0x100;

// One table row. Input bytes are masked before the compare but pattern bytes are not, so a pattern
// must hold its values already masked: upper case under 0xDF, 0x00 under 0x00.
struct Pattern {
  const unsigned* bytes;
  const unsigned char* mask;  // nullptr: every byte significant
  size_t length;
  bool skipWhitespace;
  std::string_view type;
};

bool isWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes below 0x20
// let through. Bytes from 0x7F up do not count as binary, so text in an 8-bit charset still passes
// as text.
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// textStart: where the input's leading whitespace ends, for the patterns that skip it.
bool matches(Bytes in, const Pattern& p, size_t textStart) {
  if (in.size() < p.length) return false;
  size_t s = p.skipWhitespace ? textStart : 0;
  if (in.size() - s < p.length) return false;
  for (size_t k = 0; k < p.length; ++k, ++s) {
    unsigned char c = in[s];
    // The terminator must be present: "<b" at the very end of the input does not match, nor does
    // "<bx".
    if (p.bytes[k] == kTT) {
      if (c != 0x20 && c != 0x3E) return false;
      continue;
    }
    unsigned char m = p.mask ? p.mask[k] : 0xFF;
    // For example "h" is 0x68, and 0x68 & 0xDF is 0x48, the "H" in the pattern.
    if ((c & m) != p.bytes[k]) return false;
  }
  return true;
}

// --- tables ---

#define TP_BYTES(name, ...) constexpr unsigned name[] = {__VA_ARGS__}
#define TP_MASK(name, ...) constexpr unsigned char name[] = {__VA_ARGS__}

// Scriptable types: HTML, XML, PDF; leading whitespace is skipped for the markup ones.
TP_BYTES(kDoctype, 0x3C, 0x21, 0x44, 0x4F, 0x43, 0x54, 0x59, 0x50, 0x45, 0x20, 0x48, 0x54, 0x4D, 0x4C, kTT);
// The space keeps 0xFF: 0x20 & 0xDF is 0, which would never equal the pattern's 0x20.
TP_MASK(kDoctypeMask, 0xFF, 0xFF, 0xDF, 0xDF, 0xDF, 0xDF, 0xDF, 0xDF, 0xDF, 0xFF, 0xDF, 0xDF, 0xDF, 0xDF, 0xFF);
TP_BYTES(kHtml, 0x3C, 0x48, 0x54, 0x4D, 0x4C, kTT);
TP_BYTES(kHead, 0x3C, 0x48, 0x45, 0x41, 0x44, kTT);
TP_BYTES(kScript, 0x3C, 0x53, 0x43, 0x52, 0x49, 0x50, 0x54, kTT);
TP_BYTES(kIframe, 0x3C, 0x49, 0x46, 0x52, 0x41, 0x4D, 0x45, kTT);
TP_BYTES(kH1, 0x3C, 0x48, 0x31, kTT);
TP_BYTES(kDiv, 0x3C, 0x44, 0x49, 0x56, kTT);
TP_BYTES(kFont, 0x3C, 0x46, 0x4F, 0x4E, 0x54, kTT);
TP_BYTES(kTable, 0x3C, 0x54, 0x41, 0x42, 0x4C, 0x45, kTT);
TP_BYTES(kA, 0x3C, 0x41, kTT);
TP_BYTES(kStyle, 0x3C, 0x53, 0x54, 0x59, 0x4C, 0x45, kTT);
TP_BYTES(kTitle, 0x3C, 0x54, 0x49, 0x54, 0x4C, 0x45, kTT);
TP_BYTES(kB, 0x3C, 0x42, kTT);
TP_BYTES(kBody, 0x3C, 0x42, 0x4F, 0x44, 0x59, kTT);
TP_BYTES(kBr, 0x3C, 0x42, 0x52, kTT);
TP_BYTES(kP, 0x3C, 0x50, kTT);
TP_BYTES(kComment, 0x3C, 0x21, 0x2D, 0x2D, kTT);
TP_BYTES(kXml, 0x3C, 0x3F, 0x78, 0x6D, 0x6C);
TP_BYTES(kPdf, 0x25, 0x50, 0x44, 0x46, 0x2D);
// Tag names compare case-insensitively: every letter is masked with 0xDF.
TP_MASK(kTag3, 0xFF, 0xDF, 0xFF);
// The digit is the pattern's length with "<" and terminator: "<br" plus one byte takes kTag4.
TP_MASK(kTag4, 0xFF, 0xDF, 0xDF, 0xFF);
TP_MASK(kTag5, 0xFF, 0xDF, 0xDF, 0xDF, 0xFF);
TP_MASK(kTag6, 0xFF, 0xDF, 0xDF, 0xDF, 0xDF, 0xFF);
TP_MASK(kTag7, 0xFF, 0xDF, 0xDF, 0xDF, 0xDF, 0xDF, 0xFF);
TP_MASK(kTag8, 0xFF, 0xDF, 0xDF, 0xDF, 0xDF, 0xDF, 0xDF, 0xFF);
// A digit cannot take 0xDF: 0x31 would become 0x11 and never match.
TP_MASK(kH1Mask, 0xFF, 0xDF, 0xFF, 0xFF);

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// PostScript and the byte order marks.
TP_BYTES(kPostScript, 0x25, 0x21, 0x50, 0x53, 0x2D, 0x41, 0x64, 0x6F, 0x62, 0x65, 0x2D);
TP_BYTES(kUTF16BE, 0xFE, 0xFF, 0x00, 0x00);
TP_BYTES(kUTF16LE, 0xFF, 0xFE, 0x00, 0x00);
TP_BYTES(kUTF8, 0xEF, 0xBB, 0xBF, 0x00);
// The zero mask bytes still count towards the length, so a mark needs at least four input bytes to
// be recognised; a shorter input falls through to the later checks.
TP_MASK(kBOM2Mask, 0xFF, 0xFF, 0x00, 0x00);
TP_MASK(kBOM3Mask, 0xFF, 0xFF, 0xFF, 0x00);

// Images.
TP_BYTES(kIcon, 0x00, 0x00, 0x01, 0x00);
TP_BYTES(kCursor, 0x00, 0x00, 0x02, 0x00);
TP_BYTES(kBmp, 0x42, 0x4D);
TP_BYTES(kGif87, 0x47, 0x49, 0x46, 0x38, 0x37, 0x61);
TP_BYTES(kGif89, 0x47, 0x49, 0x46, 0x38, 0x39, 0x61);
TP_BYTES(kWebp, 0x52, 0x49, 0x46, 0x46, 0x00, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50);
TP_MASK(kWebpMask, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF);
TP_BYTES(kPng, 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A);
TP_BYTES(kJpeg, 0xFF, 0xD8, 0xFF);

// Audio and video with fixed signatures.
TP_BYTES(kAiff, 0x46, 0x4F, 0x52, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x41, 0x49, 0x46, 0x46);
TP_BYTES(kId3, 0x49, 0x44, 0x33);
TP_BYTES(kOgg, 0x4F, 0x67, 0x67, 0x53, 0x00);
TP_BYTES(kMidi, 0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06);
TP_BYTES(kAvi, 0x52, 0x49, 0x46, 0x46, 0x00, 0x00, 0x00, 0x00, 0x41, 0x56, 0x49, 0x20);
TP_BYTES(kWave, 0x52, 0x49, 0x46, 0x46, 0x00, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45);
TP_MASK(kRiffMask, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF);

// Fonts.
TP_BYTES(kEot, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4C,
         0x50);
TP_MASK(kEotMask, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF,
        0xFF);
TP_BYTES(kTtf, 0x00, 0x01, 0x00, 0x00);
TP_BYTES(kOtf, 0x4F, 0x54, 0x54, 0x4F);
TP_BYTES(kTtc, 0x74, 0x74, 0x63, 0x66);
TP_BYTES(kWoff, 0x77, 0x4F, 0x46, 0x46);
TP_BYTES(kWoff2, 0x77, 0x4F, 0x46, 0x32);

// Archives.
TP_BYTES(kGzip, 0x1F, 0x8B, 0x08);
TP_BYTES(kZip, 0x50, 0x4B, 0x03, 0x04);
TP_BYTES(kRar, 0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00);

#undef TP_BYTES
#undef TP_MASK

// The length comes from the byte array alone and nothing compares it with the mask, so a mask must
// have at least as many entries as its pattern.
#define TP_ROW(bytes, mask, ws, type) Pattern{bytes, mask, std::size(bytes), ws, type}

// Row order is free among the tags, since the terminator keeps "<b", "<br" and "<body" apart. XML
// has no mask and so matches in lower case only; PDF must start at the very first byte.
const Pattern kScriptable[] = {
    TP_ROW(kDoctype, kDoctypeMask, true, kHTMLType),
    TP_ROW(kHtml, kTag6, true, kHTMLType),
    TP_ROW(kHead, kTag6, true, kHTMLType),
    TP_ROW(kScript, kTag8, true, kHTMLType),
    TP_ROW(kIframe, kTag8, true, kHTMLType),
    TP_ROW(kH1, kH1Mask, true, kHTMLType),
    TP_ROW(kDiv, kTag5, true, kHTMLType),
    TP_ROW(kFont, kTag6, true, kHTMLType),
    TP_ROW(kTable, kTag7, true, kHTMLType),
    TP_ROW(kA, kTag3, true, kHTMLType),
    TP_ROW(kStyle, kTag7, true, kHTMLType),
    TP_ROW(kTitle, kTag7, true, kHTMLType),
    TP_ROW(kB, kTag3, true, kHTMLType),
    TP_ROW(kBody, kTag6, true, kHTMLType),
    TP_ROW(kBr, kTag4, true, kHTMLType),
    TP_ROW(kP, kTag3, true, kHTMLType),
    TP_ROW(kComment, nullptr, true, kHTMLType),
    TP_ROW(kXml, nullptr, true, "text/xml; charset=utf-8"),
    TP_ROW(kPdf, nullptr, false, "application/pdf"),
};

const Pattern kTextual[] = {
    TP_ROW(kPostScript, nullptr, false, "application/postscript"),
    TP_ROW(kUTF16BE, kBOM2Mask, false, "text/plain; charset=utf-16be"),
    TP_ROW(kUTF16LE, kBOM2Mask, false, "text/plain; charset=utf-16le"),
    TP_ROW(kUTF8, kBOM3Mask, false, "text/plain; charset=utf-8"),
};

const Pattern kImages[] = {
    TP_ROW(kIcon, nullptr, false, "image/x-icon"),  TP_ROW(kCursor, nullptr, false, "image/x-icon"),
    TP_ROW(kBmp, nullptr, false, "image/bmp"),      TP_ROW(kGif87, nullptr, false, "image/gif"),
    TP_ROW(kGif89, nullptr, false, "image/gif"),    TP_ROW(kWebp, kWebpMask, false, "image/webp"),
    TP_ROW(kPng, nullptr, false, "image/png"),      TP_ROW(kJpeg, nullptr, false, "image/jpeg"),
};

const Pattern kAudioVideo[] = {
    TP_ROW(kAiff, kRiffMask, false, "audio/aiff"), TP_ROW(kId3, nullptr, false, "audio/mpeg"),
    TP_ROW(kOgg, nullptr, false, "application/ogg"), TP_ROW(kMidi, nullptr, false, "audio/midi"),
    TP_ROW(kAvi, kRiffMask, false, "video/avi"),   TP_ROW(kWave, kRiffMask, false, "audio/wave"),
};

const Pattern kFonts[] = {
    TP_ROW(kEot, kEotMask, false, "application/vnd.ms-fontobject"),
    TP_ROW(kTtf, nullptr, false, "font/ttf"),
    TP_ROW(kOtf, nullptr, false, "font/otf"),
    TP_ROW(kTtc, nullptr, false, "font/collection"),
    TP_ROW(kWoff, nullptr, false, "font/woff"),
    TP_ROW(kWoff2, nullptr, false, "font/woff2"),
};

const Pattern kArchives[] = {
    TP_ROW(kGzip, nullptr, false, "application/x-gzip"),
    TP_ROW(kZip, nullptr, false, "application/zip"),
    TP_ROW(kRar, nullptr, false, "application/x-rar-compressed"),
};

#undef TP_ROW

// An empty result means that no row matched, so a row's type must not be empty. textStart matters
// only for tables with skipWhitespace rows.
template <size_t N>
std::string_view firstMatch(Bytes in, const Pattern (&table)[N], size_t textStart = 0) {
  for (const auto& p : table)
    if (matches(in, p, textStart)) return p.type;
  return {};
}

// --- signatures that need more than a fixed pattern ---

uint32_t bigEndian32(Bytes in, size_t at) {
  // The casts come before the shifts: a byte of 0x80 or more shifted by 24 would not fit an int.
  // The caller must have checked that four bytes are there.
  return static_cast<uint32_t>(in[at]) << 24 | static_cast<uint32_t>(in[at + 1]) << 16 |
         static_cast<uint32_t>(in[at + 2]) << 8 | static_cast<uint32_t>(in[at + 3]);
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMP4(Bytes in) {
  if (in.size() < 12) return false;
  uint32_t boxSize = bigEndian32(in, 0);
  // The whole box must lie in the clipped input, which also bounds the reads of the brand loop. A
  // box over 512 bytes is thus not recognised.
  if (in.size() < boxSize || boxSize % 4 != 0) return false;
  if (in.substr(4, 4) != Bytes(reinterpret_cast<const unsigned char*>("ftyp"), 4)) return false;
  auto isMp4Brand = [&](size_t at) { return in[at] == 'm' && in[at + 1] == 'p' && in[at + 2] == '4'; };
  // The major brand is at 8. A box of 24 bytes then leaves compatible brands at 16 and 20.
  if (isMp4Brand(8)) return true;
  // Skips the minor version; the compatible brands follow, four bytes each.
  for (size_t at = 16; at + 3 <= boxSize; at += 4)
    if (isMp4Brand(at)) return true;
  return false;
}

// Width in bytes of the EBML variable-length integer starting at in[at].
size_t vintWidth(Bytes in, size_t at) {
  size_t left = in.size() - at;
  unsigned mask = 0x80;
  size_t width = 1;
  // The zero bits before the first set bit, plus one, give the width: 0x84 gives 1, 0x42 gives 2,
  // 0x10 gives 4. It is capped at 8 and at the bytes left.
  while (width < 8 && width < left && (in[at] & mask) == 0) {
    mask >>= 1;
    ++width;
  }
  return width;
}

// An EBML document whose DocType element, near the start, says "webm".
bool isWebM(Bytes in) {
  if (in.size() < 4 || in[0] != 0x1A || in[1] != 0x45 || in[2] != 0xDF || in[3] != 0xA3) return false;
  for (size_t i = 4; i < in.size() && i < 38; ++i) {
    if (i + 1 >= in.size() || in[i] != 0x42 || in[i + 1] != 0x82) continue;
    i += 2;  // the element's size follows its ID
    if (i >= in.size()) return false;
    // Steps over the size without using its value: in 42 82 84 followed by "webm", i now stands on
    // the "w".
    i += vintWidth(in, i);
    if (i + 4 > in.size()) return false;
    // The value may be padded with leading NULs.
    size_t at = i;
    while (at < in.size() && in[at] == 0x00) ++at;
    if (at + 4 <= in.size() && in[at] == 'w' && in[at + 1] == 'e' && in[at + 2] == 'b' && in[at + 3] == 'm')
      return true;
  }
  return false;
}

// An MPEG audio layer III frame header at in[at]: frame sync, a known layer,
// bit rate and sample rate.
bool isMP3Header(Bytes in, size_t at) {
  // The size test comes first, since in.size() - 4 would wrap on shorter input. isMP3WithoutID3
  // may pass at equal to in.size(), which is refused here.
  if (in.size() < 4 || at > in.size() - 4) return false;
  if (in[at] != 0xFF || (in[at + 1] & 0xE0) != 0xE0) return false;
  unsigned layer = (in[at + 1] & 0x06) >> 1;
  if (layer == 0) return false;
  unsigned bitRate = (in[at + 2] & 0xF0) >> 4;
  if (bitRate == 15) return false;
  unsigned sampleRate = (in[at + 2] & 0x0C) >> 2;
  if (sampleRate == 3) return false;
  // Holds only for the field value 1, which is layer III: 0xFB as second byte gives (0xFB & 0x06)
  // >> 1 = 1.
  return 4 - layer == 3;
}

// Length of the frame whose header is at in[at] (already checked by isMP3Header).
size_t mp3FrameSize(Bytes in, size_t at) {
  static constexpr unsigned kMPEG1Rates[15] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                               112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr unsigned kMPEG2Rates[15] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                               64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr unsigned kSampleRates[3] = {44100, 48000, 32000};
  unsigned version = (in[at + 1] & 0x18) >> 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  unsigned rateIndex = (in[at + 2] & 0xF0) >> 4;
  // isMP3Header has ruled out bit rate index 15 and sample rate index 3, which would read past
  // these tables.
  unsigned bitRate = version == 3 ? kMPEG1Rates[rateIndex] : kMPEG2Rates[rateIndex];
  unsigned sampleRate = kSampleRates[(in[at + 2] & 0x0C) >> 2];
  if (version == 2) sampleRate /= 2;
  if (version == 0) sampleRate /= 4;
  unsigned scale = version == 3 ? 144 : 72;
  // Integer division drops the fraction: MPEG-1 at 128000 bit/s and 44100 Hz gives 128000 * 144 /
  // 44100 = 417, or 418 with the padding slot.
  size_t size = static_cast<size_t>(bitRate) * scale / sampleRate;
  if (in[at + 2] & 0x02) ++size;  // padding slot
  return size;
}

// Two MPEG audio frames back to back from the first byte on.
bool isMP3WithoutID3(Bytes in) {
  if (!isMP3Header(in, 0)) return false;
  size_t skip = mp3FrameSize(in, 0);
  // Bit rate index 0 gives a size of 0 or 1. Without the lower bound, a size of 0 would check the
  // first header against itself.
  if (skip < 4 || skip > in.size()) return false;
  // The second header must lie in the clipped input too: an MPEG-1 frame of 320000 bit/s at 44100
  // Hz takes 1044 bytes, so such a stream is not recognised.
  return isMP3Header(in, skip);
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  Bytes in(reinterpret_cast<const unsigned char*>(data.data()), data.size() < kSniffLength ? data.size() : kSniffLength);

  size_t textStart = 0;
  while (textStart < in.size() && isWhitespace(in[textStart])) ++textStart;
  if (auto t = firstMatch(in, kScriptable, textStart); !t.empty()) return t;
  if (auto t = firstMatch(in, kTextual); !t.empty()) return t;
  if (auto t = firstMatch(in, kImages); !t.empty()) return t;
  if (auto t = firstMatch(in, kAudioVideo); !t.empty()) return t;
  if (isMP4(in)) return "video/mp4";
  if (isWebM(in)) return "video/webm";
  if (isMP3WithoutID3(in)) return "audio/mpeg";
  if (auto t = firstMatch(in, kFonts); !t.empty()) return t;
  if (auto t = firstMatch(in, kArchives); !t.empty()) return t;

  // Reached when no signature fits. One control byte anywhere in the clipped input makes it
  // binary; empty input has none and ends as plain text.
  for (unsigned char c : in)
    if (isBinaryDataByte(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace tileproxy::http
