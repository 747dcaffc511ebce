// Where an output goes, written so that nothing is lost or replaced that is not ours to replace:
//
// - a regular file (or a new one) is written to an unnamed temporary in its folder (O_TMPFILE) and put in place
//   only when everything succeeded; an interrupted or failed render leaves nothing behind. Where the file system
//   has no unnamed temporaries, a named one is used and removed again on SIGINT, SIGTERM, SIGHUP and SIGPIPE.
// - a symbolic link is written through: its target is the file replaced (or made, when the link dangles); a loop
//   of links is refused.
// - the replaced file keeps its permission bits; a file with several hard links is written in place, so that the
//   links stay one file.
// - a FIFO, a character device (such as /dev/null) or "-" (standard output) is written straight to, as a stream.
// - a file opened in place (a live take, which must survive whatever stops it) is written under its own name from
//   the first byte: what reached it stays.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace vx::host {

class OutputFile {
public:
    // Throws HostError (Io) naming `path` and the reason: an empty name, a folder, no such folder, no permission.
    enum class Placement { WhenFinished, InPlace };
    explicit OutputFile(const std::string& path, Placement placement = Placement::WhenFinished);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int descriptor() const { return fd_; }
    // A stream cannot seek: a format must be written front to back, its sizes known before.
    bool isStream() const { return stream_; }
    const std::string& path() const { return path_; }

    // Writes what the file takes of `size` bytes; the bytes written: fewer when a write failed, its reason then in
    // `why` (a full disk takes part of a write).
    std::size_t writeSome(const void* data, std::size_t size, std::string& why);
    // Everything written has reached the file (or the stream); throws HostError (Io) with the reason.
    void finish();
    // The same, for a file kept whatever happens: the reason it could not, or empty.
    std::string sync();
    // Puts the file in place (nothing to do for a stream or a file written in place). After finish().
    void publish();

private:
    std::string path_;   // as the user named it, for messages
    std::string target_; // the file that is replaced (a symlink's target)
    std::string named_;  // a named temporary, when there are no unnamed ones
    int fd_ = -1;
    bool stream_ = false;
    bool inPlace_ = false;
    bool unnamed_ = false;
    bool published_ = false;
};

// A text file (a trace) written through an OutputFile: nothing is in place before commit().
class AtomicTextFile {
public:
    explicit AtomicTextFile(const std::string& path);
    ~AtomicTextFile();
    AtomicTextFile(const AtomicTextFile&) = delete;
    AtomicTextFile& operator=(const AtomicTextFile&) = delete;

    std::FILE* stream() { return stream_; }
    void finish();
    void publish();
    void commit() {
        finish();
        publish();
    }

private:
    std::unique_ptr<OutputFile> out_;
    std::FILE* stream_ = nullptr;
};

} // namespace vx::host
