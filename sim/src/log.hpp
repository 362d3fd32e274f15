#pragma once
// One line to standard error, never blocking the server: when nobody reads
// the pipe behind it and it is full, the line is dropped instead.
#include <string>

namespace vsim {

void log_line(const std::string& text);

}  // namespace vsim
