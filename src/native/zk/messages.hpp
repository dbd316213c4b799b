// The fixed texts of the argument and result errors, shared by every module.
#pragma once

namespace zk::msg {

// Texts for CPython's own formatter, whose arguments must match in order and type. Here "f",
// "exactly", 2, "s", 3 give "f() takes exactly 2 positional arguments (3 given)"; %.1s keeps at
// most one character, the plural ending.
inline constexpr const char* kPositionalCount = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr const char* kNoArgs = "%.200s() %s (%zd given)";
inline constexpr const char* kNoKwargs = "%.200s() %s";
// %U consumes a Python str object, not a char*, so plain printf cannot fill this in.
inline constexpr const char* kUnexpectedKeyword = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char* kMultipleValues = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char* kKeywordsStrings = "%.200s() keywords must be strings";
inline constexpr const char* kArgType = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
inline constexpr const char* kExpected = "Expected %s, got %.200s";
inline constexpr const char* kExpectedInt = "Expected %.200s, got %.200s";
inline constexpr const char* kReinit = "Module '%s' has already been imported. Re-initialisation is not supported.";
// Goes through PyErr_SetString, which copies it verbatim, so a conversion added here would not be
// expanded.
inline constexpr const char* kInterpreterChange =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";

}  // namespace zk::msg
