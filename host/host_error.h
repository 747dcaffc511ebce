// The one error type of the host library. Its kind decides vxhost's exit status; its message is the one line
// a user sees: what file, where in it, and what is wrong.
#pragma once

#include <stdexcept>
#include <string>

namespace vx::host {

enum class ErrorKind {
    Usage = 2,  // the command line
    Patch = 3,  // the patch file: JSON, keys, pins, values, graph
    Module = 4, // a module library that cannot be found or used
    Io = 5,     // reading an input file or writing an output file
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
