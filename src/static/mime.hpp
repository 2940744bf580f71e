// Content types by file name extension: a fixed table of the common web, image,
// font and text types. An extension the table lacks gives "" so that the caller
// falls back to sniffing the content.
#pragma once
#include <string_view>

namespace tileproxy::http {

// ext includes its leading dot (".png"); letter case does not matter.
std::string_view TypeByExtension(std::string_view ext);

// The extension of the last element of a "/"-separated name: from its last
// dot on, "" when that element has none.
std::string_view ExtensionOf(std::string_view name);

}  // namespace tileproxy::http
