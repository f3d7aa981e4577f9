// Window names as callers write them, shared by the window functions and Stft.
#pragma once

#include <optional>
#include <string>

#include "tessaline/src/window.hpp"

namespace vorla {

// The window a name selects, compared after Unicode lowercasing and without
// trimming; nothing when the name is unknown. Throws kit::PythonError only if the
// interpreter fails to lowercase a non-ASCII name.
std::optional<tessaline::WindowType> parse_window_name(const std::string& text);

}  // namespace vorla
