/*
 * Checks how the bytes of an HTTP/1.x request are read: the head by ParseRequestHead, then a
 * chunked body by ChunkedDecoder::Feed. Both return a ParseResult whose status asks for more
 * bytes, reports the end or refuses with an HTTP status, and whose consumed count tells the caller
 * where the next bytes begin. A RequestHead keeps parse state and views between calls, so a head
 * is resumed by passing the longer buffer from its start with the same object, while the decoder
 * is given only the new bytes. Tables cover grammar, framing, Host and the size limits, and many
 * inputs are also fed in two parts to show that the outcome does not depend on where a read ends.
 */
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tileproxy::http {
namespace {

// Reset makes the parse start afresh even when the head was used before; a test that resumes a
// head calls ParseRequestHead directly instead. The head's views point into raw, so the caller
// keeps those bytes alive for as long as it reads texts from the head.
ParseResult parseWhole(std::string_view raw, RequestHead& head) {
  head.Reset();
  return ParseRequestHead(raw, head);
}

// The name becomes the suffix of the generated test's name, so it must be unique in its table and
// made of letters and digits. The raw bytes are a std::string because a request may hold NUL
// bytes.
struct Refusal {
  const char* name;
  std::string raw;
  int status;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithTheStatusACarefulServerGives) {
  RequestHead head;
  ParseResult r = parseWhole(GetParam().raw, head);
  EXPECT_EQ(r.status, ParseStatus::Refused);
  EXPECT_EQ(r.refusal, GetParam().status);
}

// Longer than the head limit by itself, so a field with this value is over the limit whether or
// not the head is ever finished.
const std::string kBig(70000, 'a');

// NUL cases pass their length, since a plain literal would end at the first NUL: in NulInValue 16
// bytes of request line, 9 of field and 4 of line ends make 29. A length too big for 64 bits is
// malformed (400), while 1048577, one past the body limit, is readable but too large (413). Length
// after chunked gives 400, chunked after length 501. The 413 and 501 rows carry no Host, so those
// verdicts win over the 400 that its absence would bring.
INSTANTIATE_TEST_SUITE_P(
    Grammar, Refused,
    ::testing::Values(
        Refusal{"Garbage", "GARBAGE\r\n\r\n", 400},
        Refusal{"UnknownVersion", "GET / HTTP/9.9\r\n\r\n", 400},
        Refusal{"HTTP2Version", "GET / HTTP/2.0\r\n\r\n", 400},
        Refusal{"LowerCaseVersion", "GET / http/1.1\r\n\r\n", 400},
        Refusal{"NulBytes", std::string("\x00\x01\x02\r\n\r\n", 7), 400},
        Refusal{"NonTokenMethod", "G(T / HTTP/1.1\r\n\r\n", 400},
        Refusal{"EmptyMethod", " / HTTP/1.1\r\n\r\n", 400},
        Refusal{"TwoSpacesAfterMethod", "GET  / HTTP/1.1\r\n\r\n", 400},
        Refusal{"ControlInTarget", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
        Refusal{"TrailingSpaceAfterVersion", "GET / HTTP/1.1 \r\n\r\n", 400},
        Refusal{"LeadingEmptyLine", "\r\nGET / HTTP/1.1\r\n\r\n", 400},
        Refusal{"BareLFAfterRequestLine", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
        Refusal{"BareLFAfterField", "GET / HTTP/1.1\r\nHost: x\n\r\n", 400},
        Refusal{"BareCRInValue", "GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", 400},
        Refusal{"BareCRInRequestLine", "GET /\r HTTP/1.1\r\n\r\n", 400},
        Refusal{"NulInValue", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), 400},
        Refusal{"DelInValue", "GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n", 400},
        Refusal{"ControlDeepInALongValue", "GET / HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11;\x0bLinux)\r\n\r\n", 400},
        Refusal{"DelDeepInALongValue", "GET / HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11; Li\x7fnux)\r\n\r\n", 400},
        Refusal{"FieldWithoutColon", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        Refusal{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        Refusal{"TabBeforeColon", "GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", 400},
        Refusal{"EmptyFieldName", "GET / HTTP/1.1\r\n: x\r\n\r\n", 400},
        Refusal{"ObsFold", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", 400},
        Refusal{"ObsFoldTab", "GET / HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n\r\n", 400},
        Refusal{"NegativeLength", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        Refusal{"EmptyLength", "GET / HTTP/1.1\r\nContent-Length: \r\n\r\n", 400},
        Refusal{"HexLength", "GET / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", 400},
        Refusal{"OverflowingLength", "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        Refusal{"DifferingLengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        Refusal{"DifferingLengthsInAList", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", 400},
        Refusal{"EmptyListElementInLength", "POST / HTTP/1.1\r\nContent-Length: 5,,5\r\n\r\n", 400},
        Refusal{"LengthAfterChunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
        Refusal{"ChunkedAfterLength", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        Refusal{"UnknownCoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        Refusal{"CodingBeforeChunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        Refusal{"ChunkedTwice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                501},
        Refusal{"ChunkedNotLast", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501},
        Refusal{"ConnectionNotAList", "GET / HTTP/1.1\r\nConnection: keep alive\r\n\r\n", 400},
        Refusal{"ProxyConnectionNotAList", "GET / HTTP/1.1\r\nProxy-Connection: a b\r\n\r\n", 400},
        Refusal{"BodyOverTheLimit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413},
        Refusal{"HeadOverTheLimit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + kBig + "\r\n\r\n", 431},
        Refusal{"HeadOverTheLimitUnfinished", "GET / HTTP/1.1\r\nX-Big: " + kBig, 431}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestParser, FillsMethodTargetVersionAndTrimmedFields) {
  // The bytes after the blank line belong to a next request and must stay unread; X-Spaced comes
  // twice, in two letter cases, to show which one a lookup picks.
  std::string raw =
      "GET /wmts/osm?x=1&y=2&z=3 HTTP/1.1\r\nHost: tiles.example\r\nX-Spaced: \t a b \t\r\nX-Empty:\r\n"
      "X-Obs: caf\xc3\xa9\r\nx-spaced: second\r\nX-Long: \tobs-text \xff\x80 and tabs\t\tin a long value\r\n\r\nGET /next";
  RequestHead head;
  ParseResult r = parseWhole(raw, head);
  ASSERT_EQ(r.status, ParseStatus::Done);
  // Consumed ends just after the blank line, so the nine bytes of "GET /next" are left for the
  // next parse.
  EXPECT_EQ(r.consumed, raw.size() - std::string("GET /next").size());
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/wmts/osm?x=1&y=2&z=3");
  // The version is held as two digits in one number: 11 for HTTP/1.1, 10 for HTTP/1.0.
  EXPECT_EQ(head.version, 11);
  // An ASSERT, because the lines below index into the fields and would read past the end if there
  // were fewer.
  ASSERT_EQ(head.fields.size(), 6u);
  EXPECT_EQ(head.fields[5].value, "obs-text \xff\x80 and tabs\t\tin a long value");
  EXPECT_EQ(head.fields[1].name, "X-Spaced");
  EXPECT_EQ(head.fields[1].value, "a b");
  EXPECT_EQ(head.fields[2].value, "");
  EXPECT_EQ(head.fields[3].value, "caf\xc3\xa9");
  EXPECT_EQ(head.Get("X-SPACED"), "a b");  // the first of two, by any case
  EXPECT_EQ(head.Get("HOST"), "tiles.example");
  // Get answers an absent name with empty text, the same as the value of a field like X-Empty; a
  // caller that must know the difference uses Find, which answers null.
  EXPECT_EQ(head.Get("Absent"), "");
  EXPECT_EQ(head.framing, BodyFraming::None);
  EXPECT_TRUE(head.keepAlive);
}

// The fields are whole lines, each with its CRLF, and may be empty. The length stays 0 for a
// chunked body, whose size is not known from the head, and te expects hasTransferEncoding.
struct Framing {
  const char* name;
  std::string fields;
  int version;
  BodyFraming framing;
  uint64_t length;
  bool keepAlive;
  bool te;
};

class Frames : public ::testing::TestWithParam<Framing> {};

TEST_P(Frames, TheBodyAndTheConnection) {
  const Framing& c = GetParam();
  // Host is put in each request because HTTP/1.1 is refused without it; the closing CRLF then ends
  // the head after whatever field lines the case adds.
  std::string raw =
      std::string("POST /x HTTP/1.") + (c.version == 10 ? "0" : "1") + "\r\nHost: x\r\n" + c.fields + "\r\n";
  RequestHead head;
  ASSERT_EQ(parseWhole(raw, head).status, ParseStatus::Done);
  EXPECT_EQ(head.version, c.version);
  EXPECT_EQ(head.framing, c.framing);
  EXPECT_EQ(head.contentLength, c.length);
  EXPECT_EQ(head.keepAlive, c.keepAlive);
  EXPECT_EQ(head.hasTransferEncoding, c.te);
}

// Without a Connection option HTTP/1.1 stays open and HTTP/1.0 closes; close and keep-alive turn
// that round. A length of 0 is framed as no body at all. Equal lengths fold into one, so "7, 7"
// and a further 7 give 7, where 5 and 6 are refused in the table above.
INSTANTIATE_TEST_SUITE_P(
    Cases, Frames,
    ::testing::Values(
        Framing{"NoBody11", "", 11, BodyFraming::None, 0, true, false},
        Framing{"NoBody10", "", 10, BodyFraming::None, 0, false, false},
        Framing{"KeepAlive10", "Connection: Keep-Alive\r\n", 10, BodyFraming::None, 0, true, false},
        Framing{"Close11", "Connection: foo, close\r\n", 11, BodyFraming::None, 0, false, false},
        Framing{"CloseInASecondField", "Connection: foo\r\nConnection: close\r\n", 11, BodyFraming::None, 0, false,
                false},
        Framing{"EmptyListElements", "Connection: , keep-alive ,\r\n", 10, BodyFraming::None, 0, true, false},
        Framing{"ProxyConnectionSaysNothing", "Proxy-Connection: close\r\n", 11, BodyFraming::None, 0, true, false},
        Framing{"Length", "Content-Length: 5\r\n", 11, BodyFraming::Length, 5, true, false},
        Framing{"ZeroLength", "Content-Length: 0\r\n", 11, BodyFraming::None, 0, true, false},
        Framing{"RepeatedEqualLengths", "Content-Length: 7, 7\r\ncontent-length: 7\r\n", 11, BodyFraming::Length, 7,
                true, false},
        Framing{"LengthAtTheLimit", "Content-Length: 1048576\r\n", 11, BodyFraming::Length, 1048576, true, false},
        Framing{"Chunked", "Transfer-Encoding: chunked\r\n", 11, BodyFraming::Chunked, 0, true, true},
        Framing{"ChunkedAnyCase", "transfer-encoding:  CHUNKED \r\n", 11, BodyFraming::Chunked, 0, true, true},
        Framing{"Chunked10", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", 10, BodyFraming::Chunked, 0,
                true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every head, fed in two reads split at every byte, gives the same as fed whole,
// also when the caller moves its buffer between the reads.
TEST(RequestParser, AHeadSplitAnywhereParsesAsWhole) {
  // Good and bad heads are mixed, and no outcome is written down: the parse of the whole text is
  // the reference. The second has a body after its head, so some cuts leave the head complete in
  // the first read. The literal is broken after \x01 because a hex escape would otherwise take in
  // the digits that follow.
  const std::vector<std::string> heads = {
      "GET /wmts/osm?x=1 HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nConnection: close\r\n\r\n",
      "POST /p HTTP/1.0\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc",
      "GET / HTTP/1.1\r\nX: 1\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\nY: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Tabs:\t\ta\tb c\t\r\nUser-Agent: Mozilla/5.0 (X11; Linux)\t\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Long: 0123456\x01" "789abcdef\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
      "GET / HTTP/1.1\r\n\rX: a\r\n\r\n",
  };
  for (const auto& raw : heads) {
    RequestHead whole;
    ParseResult want = parseWhole(raw, whole);
    // Both ends are included, so the first read may be empty or may be everything.
    for (size_t cut = 0; cut <= raw.size(); ++cut) {
      SCOPED_TRACE(raw + " cut at " + std::to_string(cut));
      RequestHead head;
      std::string first = raw.substr(0, cut);
      ParseResult r = ParseRequestHead(first, head);
      if (r.status == ParseStatus::NeedMore) {
        std::string moved = raw;  // another buffer: the views must follow it
        // The second call gets the full text again, not just the remainder, and goes on from the
        // state kept in head.
        r = ParseRequestHead(moved, head);
        ASSERT_EQ(r.status, want.status);
        ASSERT_EQ(r.refusal, want.refusal);
        ASSERT_EQ(r.consumed, want.consumed);
        // The texts are compared only for a finished head; for a refused one the status, the
        // refusal and the consumed count are the whole outcome.
        if (r.status != ParseStatus::Done) continue;
        EXPECT_EQ(head.method, whole.method);
        EXPECT_EQ(head.target, whole.target);
        // The text is equal in both buffers, so only the address shows that the view was moved
        // over. The method starts at byte 0, hence the comparison with the buffer's own start.
        EXPECT_EQ(head.method.data(), moved.data());
        ASSERT_EQ(head.fields.size(), whole.fields.size());
        for (size_t i = 0; i < head.fields.size(); ++i) {
          EXPECT_EQ(head.fields[i].name, whole.fields[i].name);
          EXPECT_EQ(head.fields[i].value, whole.fields[i].value);
        }
        EXPECT_EQ(head.keepAlive, whole.keepAlive);
        EXPECT_EQ(head.framing, whole.framing);
      } else {
        // The whole head was there already, or an early refusal came first.
        EXPECT_EQ(r.status, want.status);
        EXPECT_EQ(r.refusal, want.refusal);
        if (r.status == ParseStatus::Done) {
          EXPECT_EQ(r.consumed, want.consumed);
        }
      }
    }
  }
}

// The value is scanned eight bytes at a time: a control byte, DEL or HTAB at
// any place of a long value (each place in the word, and the bytes after the
// last whole word) is judged as it would be alone.
TEST(RequestParser, EveryPlaceInALongValueIsChecked) {
  // Forty bytes cover five eight-byte words, so the odd byte visits each position within a word
  // several times.
  const std::string value(40, 'v');
  for (size_t at = 0; at < value.size(); ++at) {
    for (char c : {'\x01', '\x7f', '\x1f', '\n', '\r', '\t', ' ', '\x80'}) {
      // A char may be signed, and the cast makes \x80 show as 128 in the trace instead of -128.
      SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(c)) + " at " + std::to_string(at));
      std::string v = value;
      v[at] = c;
      const std::string raw = "GET / HTTP/1.1\r\nHost: x\r\nX-V: " + v + "\r\n\r\n";  // the views point into it
      RequestHead head;
      ParseResult r = parseWhole(raw, head);
      if (c == '\t' || c == ' ' || c == '\x80') {
        ASSERT_EQ(r.status, ParseStatus::Done);
        // OWS at either end is trimmed, inside it stays.
        std::string want = v;
        // A blank at place 0 or 39 touches the edge of the value and is dropped, leaving 39 bytes;
        // at places 1 to 38 all 40 remain.
        if (at == 0) want.erase(0, 1);
        if (at == v.size() - 1) want.pop_back();
        // \x80 is not a blank, so it stays even at the ends, and this undoes the trims made just
        // above.
        if (c == '\x80') want = v;
        EXPECT_EQ(head.Get("x-v"), want);
      } else {
        // CR and LF are refused at the last place too: there the line ends in CR CR LF, or the LF
        // comes with no CR before it.
        EXPECT_EQ(r.status, ParseStatus::Refused);
        EXPECT_EQ(r.refusal, 400);
      }
    }
  }
}

// A line is judged once it is whole: until its LF has come, a bad byte in it
// (or a CR that may yet be followed by LF) asks for more, as a client may
// still be sending it; then it is refused. At the head's limit, 431.
TEST(RequestParser, ALineIsJudgedOnceWhole) {
  struct Case {
    const char* name;
    std::string start;  // an unfinished head
    std::string rest;   // what completes its last line
    ParseStatus status;  // of the completed head
  };
  const std::vector<Case> cases = {
      {"CRLastInAValue", "GET / HTTP/1.1\r\nHost: x\r", "\n\r\n", ParseStatus::Done},
      {"CRLastAfterTheFields", "GET / HTTP/1.1\r\nHost: x\r\n\r", "\n", ParseStatus::Done},
      {"CRLastInTheRequestLine", "GET / HTTP/1.1\r", "\nHost: x\r\n\r\n", ParseStatus::Done},
      {"ControlInAValue", "GET / HTTP/1.1\r\nHost: a\x01", "b\r\n\r\n", ParseStatus::Refused},
      {"CRInAValue", "GET / HTTP/1.1\r\nHost: a\rb", "c\r\n\r\n", ParseStatus::Refused},
      {"SpaceInAName", "GET / HTTP/1.1\r\nHo st", ": x\r\n\r\n", ParseStatus::Refused},
      {"EmptyName", "GET / HTTP/1.1\r\n:", " x\r\n\r\n", ParseStatus::Refused},
      {"CRThenNoLFAfterTheFields", "GET / HTTP/1.1\r\n\rX", "\r\n\r\n", ParseStatus::Refused},
      {"ControlInTheRequestLine", "GET /\x01", " HTTP/1.1\r\n\r\n", ParseStatus::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head;
    EXPECT_EQ(parseWhole(c.start, head).status, ParseStatus::NeedMore);
    // The same head is resumed here from a temporary string, which is gone after this statement,
    // so nothing but the status is looked at.
    EXPECT_EQ(ParseRequestHead(c.start + c.rest, head).status, c.status);
    // The same line, never finished, filling the head up to its limit.
    std::string full = c.start + std::string(kHeadLimit - c.start.size(), 'f');
    // The filler brings the text to exactly kHeadLimit bytes with no further LF. The last line is
    // therefore never whole, and the answer is 431 even where that line already holds a byte that
    // would earn 400.
    EXPECT_EQ(parseWhole(full, head).refusal, 431);
  }
}

// A line whose LF is the first byte past the limit is not a whole line within
// it: the head is over the limit.
TEST(RequestParser, ALineEndingJustPastTheLimitIsOverIt) {
  std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
  // The start is 24 bytes, so with kHeadLimit - 25 bytes of value the CR falls at index kHeadLimit
  // - 1, the last one allowed, and its LF at index kHeadLimit.
  std::string raw = start + std::string(kHeadLimit - start.size() - 1, 'v') + "\r\n\r\n";
  ASSERT_EQ(raw[kHeadLimit - 1], '\r');
  RequestHead head;
  EXPECT_EQ(parseWhole(raw, head).refusal, 431);
  // With exactly kHeadLimit bytes there is no room left for the LF, so the refusal comes at once;
  // with one byte fewer the limit is not yet reached and the parser still asks for more.
  EXPECT_EQ(parseWhole(std::string_view(raw).substr(0, kHeadLimit), head).refusal, 431);
  EXPECT_EQ(parseWhole(std::string_view(raw).substr(0, kHeadLimit - 1), head).status, ParseStatus::NeedMore);
}

// Framing names are told apart in any letter case, and a name that differs
// from one in a single byte (anywhere, also in the last, overlapping word) is
// just a field.
TEST(RequestParser, FramingNamesInAnyCaseAndNearMisses) {
  struct Case {
    std::string field;
    BodyFraming framing;
    bool keepAlive;
  };
  // The near misses are still legal field names, so their heads must parse, and they expect what
  // HTTP/1.1 gives with no such field: no body and an open connection. "Connection_" differs by
  // one byte more rather than one byte changed.
  const std::vector<Case> cases = {
      {"CONNECTION: close", BodyFraming::None, false},
      {"cOnNeCtIoN: close", BodyFraming::None, false},
      {"Connectiom: close", BodyFraming::None, true},
      {"Xonnection: close", BodyFraming::None, true},
      {"Connection_: close", BodyFraming::None, true},
      {"CONTENT-LENGTH: 3", BodyFraming::Length, true},
      {"Content_Length: 3", BodyFraming::None, true},
      {"Content-Lengti: 3", BodyFraming::None, true},
      {"TRANSFER-ENCODING: chunked", BodyFraming::Chunked, true},
      {"Transfer-Encodinh: chunked", BodyFraming::None, true},
      {"Transfer-Encodin^: chunked", BodyFraming::None, true},
      {"Transfer^Encoding: chunked", BodyFraming::None, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    RequestHead head;
    // The request text is a temporary, so after this line the head's views must not be read;
    // framing and keepAlive are plain values and stay good.
    ASSERT_EQ(parseWhole("POST / HTTP/1.1\r\nHost: x\r\n" + c.field + "\r\n\r\n", head).status, ParseStatus::Done);
    EXPECT_EQ(head.framing, c.framing);
    EXPECT_EQ(head.keepAlive, c.keepAlive);
  }
}

// Lookups skip a parsed head's fields by a mask of their names; the mask
// must follow resumed parses, Reset and fields added by hand.
TEST(RequestParser, LookupsFindEveryFieldAndNoAbsentOne) {
  const std::vector<std::string> names = {
      "Host", "Accept", "Accept-Encoding", "Accept-Language", "Cache-Control", "Connection", "Pragma",
      "Referer", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "User-Agent", "X", "x-y", "If-None-Match"};
  std::string raw = "GET / HTTP/1.1\r\n";
  // The value is made from the name, so a lookup that lands on the wrong field shows up as a wrong
  // value.
  for (const auto& n : names) raw += n + ": v-" + n + "\r\n";
  raw += "\r\n";
  // The cuts stop the first part at different stages: 0 skips it, 40 ends inside the Accept line
  // with Host complete (16 + 14 = 30 bytes), 100 ends inside Accept-Language, and the last lacks
  // only the final LF.
  for (size_t cut : {size_t{0}, size_t{40}, size_t{100}, raw.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    RequestHead head;
    head.Reset();
    if (cut > 0) {
      ASSERT_EQ(ParseRequestHead(std::string_view(raw).substr(0, cut), head).status, ParseStatus::NeedMore);
    }
    std::string moved = raw;
    ASSERT_EQ(ParseRequestHead(moved, head).status, ParseStatus::Done);
    for (const auto& n : names) {
      std::string upper = n;
      // toupper takes an unsigned char value or EOF; a negative char passed to it would be
      // undefined.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(head.Get(upper), "v-" + n);
    }
    // Some of these are close to names that are there, such as "Hostx" and "Y", and the empty name
    // must match nothing either.
    for (const char* absent : {"X-Forwarded-For", "X-Real-Ip", "Origin", "Range", "If-Range", "Hostx", "Y", ""}) {
      EXPECT_EQ(head.Find(absent), nullptr) << absent;
    }
    // Pushing straight into the vector goes round the parser, so a lookup must not trust what it
    // noted while parsing to rule this field out.
    head.fields.push_back({"Origin", "added"});  // as a request built by hand adds one
    EXPECT_EQ(head.Get("origin"), "added");
    head.Reset();
    // The names noted from the earlier parse must not outlive the Reset, nor may a cleared record
    // hide the field pushed next.
    EXPECT_EQ(head.Find("Host"), nullptr);
    head.fields.push_back({"Host", "by hand"});
    EXPECT_EQ(head.Get("host"), "by hand");
  }
  // A field added by hand between two parts of a head sits among the parsed ones.
  RequestHead head;
  // These 40 bytes hold the request line, the Host line and a piece of Accept's, so Origin goes in
  // before the rest is parsed. The names taken in by the second call must be found as well as the
  // one pushed.
  ASSERT_EQ(parseWhole(std::string_view(raw).substr(0, 40), head).status, ParseStatus::NeedMore);
  head.fields.push_back({"Origin", "between"});
  ASSERT_EQ(ParseRequestHead(raw, head).status, ParseStatus::Done);
  EXPECT_EQ(head.Get("origin"), "between");
  EXPECT_EQ(head.Get("user-agent"), "v-User-Agent");
}

TEST(RequestParser, PipelinedHeadsAreTakenOneAtATime) {
  std::string raw = "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nX: y\r\n\r\n";
  RequestHead head;
  ParseResult r = parseWhole(raw, head);
  ASSERT_EQ(r.status, ParseStatus::Done);
  EXPECT_EQ(head.target, "/a");
  // The first head is 17 + 9 + 2 = 28 bytes, so this view starts at "GET /b". The head object is
  // reused, and the Reset inside parseWhole clears the first request out of it.
  r = parseWhole(std::string_view(raw).substr(r.consumed), head);
  ASSERT_EQ(r.status, ParseStatus::Done);
  EXPECT_EQ(head.target, "/b");
  EXPECT_EQ(head.Get("x"), "y");
}

TEST(RequestParser, AHeadOfExactlyTheLimitIsTaken) {
  std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  // The 4 taken off are the two line ends, so start, filler and ends add up to exactly kHeadLimit.
  std::string raw = start + std::string(kHeadLimit - start.size() - 4, 'v') + "\r\n\r\n";
  ASSERT_EQ(raw.size(), kHeadLimit);
  RequestHead head;
  // Bytes of a following request do not count towards the limit of this head.
  EXPECT_EQ(parseWhole(raw + "GET", head).status, ParseStatus::Done);
  // One filler byte more puts the final LF just past the limit; cut to kHeadLimit - 1 bytes, the
  // same text is still only unfinished.
  std::string over = start + std::string(kHeadLimit - start.size() - 3, 'v') + "\r\n\r\n";
  EXPECT_EQ(parseWhole(over, head).refusal, 431);
  EXPECT_EQ(parseWhole(std::string_view(over).substr(0, kHeadLimit - 1), head).status, ParseStatus::NeedMore);
}

// Host as RFC 9112 section 3.2 has it: an HTTP/1.1 request carries exactly one,
// no request more than one, and its value is uri-host [ ":" port ].
TEST(RequestParser, HostFieldsAreCheckedAsTheRfcSays) {
  struct Case {
    const char* name;
    std::string head;  // after the request line's version digit
    bool taken;
  };
  // HTTP/1.1 needs the field but not a value in it, so an empty Host is taken. An HTTP/1.0 request
  // may leave it out, yet may not repeat it or give a bad one. In brackets, an IPv6 address has at
  // most eight groups and one "::", and a percent sign needs two hex digits after it.
  const std::vector<Case> cases = {
      {"Name", "1\r\nHost: tiles.example.org\r\n", true},
      {"NameAndPort", "1\r\nHost: localhost:21133\r\n", true},
      {"EmptyPort", "1\r\nHost: a:\r\n", true},
      {"Empty", "1\r\nHost:\r\n", true},
      {"IPv4", "1\r\nHost: 127.0.0.1:80\r\n", true},
      {"IPv6", "1\r\nHost: [::1]:8080\r\n", true},
      {"IPv6Full", "1\r\nHost: [2001:db8:0:0:1:0:0:1]\r\n", true},
      {"IPv6WithIPv4", "1\r\nHost: [::ffff:192.0.2.1]\r\n", true},
      {"IPvFuture", "1\r\nHost: [v1.fe80::a+en1]\r\n", true},
      {"SubDelimsAndEscapes", "1\r\nHost: a_b~!$&'()*+,;=%41\r\n", true},
      {"AnyCaseName", "1\r\nhOsT: x\r\n", true},
      {"OldClientWithout", "0\r\nAccept: */*\r\n", true},
      {"Without", "1\r\nAccept: */*\r\n", false},
      {"Two", "1\r\nHost: a\r\nHost: a\r\n", false},
      {"TwoInAnyCase", "1\r\nHost: a\r\nhost: b\r\n", false},
      {"TwoFromAnOldClient", "0\r\nHost: a\r\nHost: b\r\n", false},
      {"ASpace", "1\r\nHost: a b\r\n", false},
      {"ATab", "1\r\nHost: a\tb\r\n", false},
      {"NotAPort", "1\r\nHost: a:b\r\n", false},
      {"TwoColons", "1\r\nHost: a:1:2\r\n", false},
      {"BareIPv6", "1\r\nHost: ::1\r\n", false},
      {"UnclosedBracket", "1\r\nHost: [::1\r\n", false},
      {"AfterTheBracket", "1\r\nHost: [::1]x\r\n", false},
      {"NineGroups", "1\r\nHost: [1:2:3:4:5:6:7:8:9]\r\n", false},
      {"TwoGaps", "1\r\nHost: [1::2::3]\r\n", false},
      {"NotAnAddress", "1\r\nHost: [example.org]\r\n", false},
      {"ShortEscape", "1\r\nHost: a%4\r\n", false},
      {"BadEscape", "1\r\nHost: a%zz\r\n", false},
      {"UserInfo", "1\r\nHost: user@a\r\n", false},
      {"APath", "1\r\nHost: a/b\r\n", false},
      {"InvalidFromAnOldClient", "0\r\nHost: a b\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case begins with the version's last digit, so "1\r\nHost: a:\r\n" becomes an HTTP/1.1
    // request, and the CRLF added here is the blank line.
    const std::string raw = "GET / HTTP/1." + c.head + "\r\n";
    RequestHead head;
    ParseResult r = parseWhole(raw, head);
    if (c.taken) {
      EXPECT_EQ(r.status, ParseStatus::Done);
    } else {
      EXPECT_EQ(r.status, ParseStatus::Refused);
      EXPECT_EQ(r.refusal, 400);
    }
    // The same verdict when the head comes in two parts, split anywhere.
    for (size_t cut = 1; cut < raw.size(); ++cut) {
      RequestHead split;
      ParseResult first = ParseRequestHead(std::string_view(raw).substr(0, cut), split);
      // A refusal in the first part is final and is kept as the verdict; only a request for more
      // bytes leads to the second call.
      if (first.status == ParseStatus::NeedMore) first = ParseRequestHead(raw, split);
      ASSERT_EQ(first.status, r.status) << "cut at " << cut;
    }
  }
}

// A head moved out of the buffer it was parsed in keeps every text, whatever
// later becomes of that buffer.
TEST(RequestParser, AMovedHeadNoLongerDependsOnItsBuffer) {
  std::string buffer = "POST /up?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nX-A: b\r\n\r\nbody";
  RequestHead head;
  ParseResult r = parseWhole(buffer, head);
  ASSERT_EQ(r.status, ParseStatus::Done);
  std::string kept;
  // The head's bytes go into kept and the views now point there, so kept must outlive the reading
  // of head. The four bytes of body are not part of it.
  head.MoveTo(kept);
  EXPECT_EQ(kept, buffer.substr(0, r.consumed));
  // Overwriting in place makes a view left on the old buffer read z's, where untouched old bytes
  // could still look right.
  std::fill(buffer.begin(), buffer.end(), 'z');
  buffer = "replaced";
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/up?x=1");
  EXPECT_EQ(head.Get("host"), "h");
  EXPECT_EQ(head.Get("x-a"), "b");
  EXPECT_EQ(head.contentLength, 4u);
}

// --- chunked bodies ---

struct Chunked {
  // The body and the rest are compared only when the status is Done, so the refused rows just
  // leave them empty and 0.
  const char* name;
  std::string raw;
  ParseStatus status;
  int refusal;
  std::string body;
  size_t rest;  // bytes after the body's end
};

class ChunkedBodies : public ::testing::TestWithParam<Chunked> {};

// Fed whole, and fed in two parts split at every byte: the same outcome.
TEST_P(ChunkedBodies, DecodeSplitAnywhere) {
  const Chunked& c = GetParam();
  // The half-MiB case is 524304 bytes, which gives a step of 8595 and 62 cuts instead of over half
  // a million; the short cases are cut at each byte.
  const size_t step = c.raw.size() > 4096 ? c.raw.size() / 61 : 1;  // a large body: a spread of cuts
  for (size_t cut = 0; cut <= c.raw.size(); cut += step) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ChunkedDecoder d;
    std::string body;
    ParseResult r = d.Feed(std::string_view(c.raw).substr(0, cut), body);
    size_t taken = 0;
    if (r.status == ParseStatus::NeedMore) {
      // A decoder that asks for more has taken all it was given, so the next Feed starts at the
      // cut. Both calls get the same body string, and its text must build up across them.
      ASSERT_EQ(r.consumed, cut);
      r = d.Feed(std::string_view(c.raw).substr(cut), body);
      taken = cut;
    }
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.refusal, c.refusal);
    if (c.status == ParseStatus::Done) {
      EXPECT_EQ(body, c.body);
      // The second call counts consumed from the cut, so the cut is added back. TwoChunks is 29
      // bytes: cut at 10, the second part consumes 16, and 29 - 10 - 16 leaves the 3 bytes of
      // "GET".
      EXPECT_EQ(c.raw.size() - taken - r.consumed, c.rest);
    }
  }
}

const std::string kMiB(1024 * 1024, 'z');

// Sizes are hexadecimal. 100001 is 1048577, one over the body limit, and is refused from the size
// line alone; 0x80000 + 0x80001 reaches the same total over two chunks. A 1 with sixteen zeros
// does not fit 64 bits, so it is malformed (400), not too large (413). Trailer fields are checked
// like header fields but add nothing to the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedBodies,
    ::testing::Values(
        Chunked{"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET", ParseStatus::Done, 0, "hello world", 3},
        Chunked{"Empty", "0\r\n\r\n", ParseStatus::Done, 0, "", 0},
        Chunked{"UpperHexAndLeadingZeros", "000A\r\n0123456789\r\n00\r\n\r\n", ParseStatus::Done, 0, "0123456789", 0},
        Chunked{"Extensions", "3 ; a=b ;c;d=\"q \\\" x\"\r\nabc\r\n0;last\r\n\r\n", ParseStatus::Done, 0, "abc", 0},
        Chunked{"Trailers", "1\r\nx\r\n0\r\nX-Sum: 1\r\nX-Other:  two\r\n\r\n", ParseStatus::Done, 0, "x", 0},
        Chunked{"NoSize", "\r\nabc\r\n0\r\n\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"NotHex", "g\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"SizeOverflow", "10000000000000000\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"OverTheLimit", "100001\r\n", ParseStatus::Refused, 413, "", 0},
        Chunked{"OverTheLimitInTotal", "80000\r\n" + kMiB.substr(0, 0x80000) + "\r\n80001\r\n", ParseStatus::Refused,
                413, "", 0},
        Chunked{"DataLongerThanItsSize", "2\r\nabc\r\n0\r\n\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"BareLFAfterSize", "1\nx\r\n0\r\n\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"BadExtension", "1;\r\nx\r\n0\r\n\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"UnclosedQuote", "1;a=\"b\r\nx\r\n0\r\n\r\n", ParseStatus::Refused, 400, "", 0},
        // Blanks are allowed only before ";" and "=": a size, name or value
        // with blanks after it and nothing more is malformed.
        Chunked{"BlankAfterSize", "1 \r\nx\r\n0\r\n\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"BlankAfterLastSize", "0\t\r\n\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"BlankAfterExtensionName", "1;a \r\nx\r\n0\r\n\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"BlankAfterExtensionValue", "1;a=b \r\nx\r\n0\r\n\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"BlankAfterQuotedValue", "1;a=\"b\" \r\nx\r\n0\r\n\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"BadTrailer", "0\r\nBad Trailer\r\n\r\n", ParseStatus::Refused, 400, "", 0},
        Chunked{"TrailerObsFold", "0\r\nX: a\r\n b\r\n\r\n", ParseStatus::Refused, 400, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkedDecoder, AChunkLineWithoutEndIsRefused) {
  ChunkedDecoder d;
  std::string body;
  // The extension name itself is well formed and the line simply never ends, so its length alone
  // must bring the refusal; otherwise the decoder would ask for more bytes forever.
  std::string line = "1;" + std::string(kHeadLimit, 'e');
  EXPECT_EQ(d.Feed(line, body).refusal, 400);
}

}  // namespace
}  // namespace tileproxy::http
