// The one error type of the host library. Its kind decides vxhost's exit status; its message is the one line
// a user sees: what file, where in it, and what is wrong.
#pragma once

#include <stdexcept>
#include <string>

namespace vx::host {

enum class ErrorKind {
    Usage = 2,          // the command line
    PatchSyntax = 3,    // the patch file is not JSON (or nests too deep, or holds a number beyond double)
    Module = 4,         // a module library that cannot be found or used
    Io = 5,             // reading an input file or writing an output file
    PatchContent = 6,   // a key, type or value of the patch is wrong
    PatchReference = 7, // a module id, pin or list item that does not exist, or a pin of the wrong direction
    PatchGraph = 8,     // the connections: a cycle, a pin both set and connected, a connection twice
    Validation = 9,     // vxhost validate found a failing test
};

class HostError : public std::runtime_error {
public:
    HostError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }
    int exitCode() const { return static_cast<int>(kind_); }

private:
    ErrorKind kind_;
};

// A message as one line that shows what it holds: control characters (a newline in a module id, say) and the
// invisible spaces (no-break, zero-width, byte-order mark) written as escapes, so that a name which merely looks
// like another shows the difference. Other text, UTF-8 included, stays as it is.
inline std::string printableLine(const std::string& text) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
            out += "\\u00a0";
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   static_cast<unsigned char>(text[i + 2]) >= 0x8B && static_cast<unsigned char>(text[i + 2]) <= 0x8D) {
            out += "\\u200";
            out += kHex[static_cast<unsigned char>(text[i + 2]) - 0x80];
            i += 2;
        } else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBB &&
                   static_cast<unsigned char>(text[i + 2]) == 0xBF) {
            out += "\\ufeff";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace vx::host
