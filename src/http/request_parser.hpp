// The request reader: a strict RFC 9112 request-head parser working in place
// over the connection's buffer, and an incremental decoder for chunked bodies.
// Neither allocates per field; both may be fed a message split anywhere.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tileproxy::http {

// The bit of RequestHead's mask for a field name (not empty): its length and
// the lower-cased first and last byte, mixed so the names a browser sends and
// those asked for on every request (forwarding, CORS, conditions, Range) fall
// on different bits. Inline, so a name asked for as a literal costs nothing.
constexpr uint64_t FieldNameBit(std::string_view name) {
  unsigned first = static_cast<unsigned char>(name.front()) | 0x20u;
  unsigned last = static_cast<unsigned char>(name.back()) | 0x20u;
  return uint64_t{1} << ((name.size() + first + 7 * last) & 63);
}

// One request field: name as received, value without surrounding white space.
struct FieldView {
  std::string_view name;
  std::string_view value;
};

// How the body that follows the head is delimited.
enum class BodyFraming : uint8_t { None, Length, Chunked };

// What the parser found in a head. Views point into the buffer last given to
// ParseRequestHead; the parser keeps them valid across calls when the caller
// moves or grows that buffer between calls (the bytes already given must stay).
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view host;  // the Host field's value ("" without one)
  int version = 11;  // 10 or 11
  std::vector<FieldView> fields;  // in order; clear() keeps the capacity for the next request

  BodyFraming framing = BodyFraming::None;
  uint64_t contentLength = 0;     // with BodyFraming::Length
  bool keepAlive = true;          // as the version and the Connection field say
  bool hasTransferEncoding = false;

  // The first value of the named field (case-insensitive), "" when absent.
  // Fields the parser found are keyed in a small mask, so asking for an
  // absent one is cheap; fields appended by hand are searched one by one.
  std::string_view Get(std::string_view name) const {
    const FieldView* f = Find(name);
    return f ? f->value : std::string_view();
  }
  const FieldView* Find(std::string_view name) const {
    // The keyed fields are skipped when none has the name's bit; a field added
    // by hand after them is still searched, and fewer fields than keyed (not
    // through Reset) make the mask stale, so all are.
    if (!name.empty() && fields.size() >= keyed_ && !(names_ & FieldNameBit(name))) {
      return keyed_ == fields.size() ? nullptr : findFrom(name, keyed_);
    }
    return findFrom(name, 0);
  }

  // Forgets everything, ready for the next request (keeps capacity).
  void Reset();

  // After Done: copies the head's bytes into storage and points every view
  // there, so the buffer they came from may be refilled (to read the body)
  // while the request is still served.
  void MoveTo(std::string& storage);

  // Parser progress between calls; not for the caller.
  size_t parsed_ = 0;             // bytes of complete lines taken so far
  uintptr_t base_ = 0;            // where the buffer began at the last call
  uint8_t seen_ = 0;              // framing fields met so far
  uint32_t keyed_ = 0;            // the first keyed_ fields are in names_
  uint64_t names_ = 0;            // one bit per (length, first, last letter) of those fields' names

 private:
  const FieldView* findFrom(std::string_view name, size_t from) const;
};

enum class ParseStatus : uint8_t { Done, NeedMore, Refused };

struct ParseResult {
  ParseStatus status = ParseStatus::NeedMore;
  size_t consumed = 0;  // Done: the bytes the head took (the body or the next request follows)
  int refusal = 0;      // Refused: the status to answer with (400, 413, 431 or 501)
};

constexpr size_t kHeadLimit = 64 * 1024;          // request line, fields and the empty line
constexpr uint64_t kBodyLimit = 1024 * 1024;      // a request body, decoded

// Parses the head at the start of input, which holds everything received so
// far for this request. Call again with the same head and a longer input after
// NeedMore. Done leaves every field of head set. An HTTP/1.1 head must carry
// one Host field and any head at most one, holding uri-host [ ":" port ]
// (RFC 9112 section 3.2): 400 otherwise.
ParseResult ParseRequestHead(std::string_view input, RequestHead& head);

// Decodes a chunked body (RFC 9112 section 7.1): chunk sizes, extensions and
// trailer fields are checked and dropped; the data is appended to body.
class ChunkedDecoder {
 public:
  // Takes what it can of input. Done: consumed is where the body ended.
  // NeedMore: every byte was taken; feed the next ones.
  ParseResult Feed(std::string_view input, std::string& body);
  void Reset() { *this = ChunkedDecoder(); }

 private:
  enum class State : uint8_t { Size, Data, DataEnd, Trailer };
  ParseResult line(std::string_view l);

  State state_ = State::Size;
  uint64_t left_ = 0;     // data bytes left in the current chunk
  uint64_t total_ = 0;    // data bytes so far
  std::string pending_;   // a line not yet complete
  size_t trailerBytes_ = 0;
};

}  // namespace tileproxy::http
