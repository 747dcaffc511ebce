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

} // namespace vx::host
