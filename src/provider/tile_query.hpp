// The numbers of a tile request's query: x, y and z, each read as a signed
// decimal (0 when absent or not a number), the first pair of a key winning.
#pragma once
#include <cstdint>
#include <string_view>

namespace tileproxy::provider {

// Reads a signed 64-bit decimal ("+"/"-" then digits, nothing else); any other
// text, or a value out of range, gives def.
int64_t strToInt(std::string_view text, int64_t def);

// x, y and z of a raw query that needs no decoding (no "%" or ";" anywhere),
// in one pass without copies, into xyz. False when it needs decoding: the
// caller then reads the query the general way, which gives the same numbers
// for a query this one accepts.
bool ReadPlainTileQuery(std::string_view rawQuery, int64_t (&xyz)[3]);

}  // namespace tileproxy::provider
