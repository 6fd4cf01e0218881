// Path text as the settings take it: blanks trimmed, a leading ~ and
// environment-variable references expanded.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace config {

// Trims white space, expands a leading ~ to the home folder, then %NAME%,
// $NAME and ${NAME} (unset references stay as written). Not trimmed again.
std::string expand_path_text(std::string_view value);

}  // namespace config
