// How the readers of the text drop files read a line: trimmed, a whole
// number, a number with a fraction. Each refusal names the file, the line
// and its meaning.
#pragma once
#include <string>
#include <vector>

namespace dropfile {

std::string trimmed(const std::string& s);

// A whole number, blanks around it allowed (at most 18 digits).
long long wholeNumber(const std::string& file, const std::vector<std::string>& lines, size_t line, const char* meaning);

// A number that may have a fraction ("   14400.00"), its whole part.
long long wholePart(const std::string& file, const std::vector<std::string>& lines, size_t line, const char* meaning);

// The digits a line begins with ("38400 BAUD,N,8,1").
long long leadingCount(const std::string& file, const std::vector<std::string>& lines, size_t line,
                       const char* meaning);

// A number at least 0.
long long count(const std::string& file, const std::vector<std::string>& lines, size_t line, const char* meaning);

}  // namespace dropfile
