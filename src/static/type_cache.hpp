// The sniffed types of files without a type by extension (terrain tiles),
// remembered by the file's identity and state so that a file served again is
// not read for its first bytes again. An entry holds only while the file's
// device, inode, size, modification and change times are all as they were;
// a file changed within the last second is not remembered, since a second
// change in the same clock tick would leave its times as they were. Safe from
// any thread; a bounded table (a little under 1 MB, taken on first use).
#pragma once
#include <string_view>
#include <sys/stat.h>

namespace tileproxy::http {

// The type remembered for the file st describes, or empty.
std::string_view RememberedType(const struct stat& st);

// Remembers type (a view of static storage, as DetectContentType returns)
// for the file st describes.
void RememberType(const struct stat& st, std::string_view type);

}  // namespace tileproxy::http
