/*
 * Opens an output and puts it in place only once it is complete. The constructor follows symbolic
 * links, then settles on a stream, writing in place, an unnamed temporary or a named one; that
 * choice decides what the later calls do. The order is writeSome() as often as needed, finish() to
 * force the data to disk, then publish() to move a temporary onto its target; destruction without
 * publish() drops the temporary. Named temporaries are also listed in a global table that a signal
 * handler reads. AtomicTextFile puts a buffered C stream in front of the same steps.
 */
#include "files/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host_error.h"

namespace vx::host {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& why) { throw HostError(ErrorKind::Io, path + ": " + why); }

// Named temporaries to remove if a signal ends the process first (async-signal-safe: fixed slots, unlink only).
constexpr int kSlots = 8;
char gNames[kSlots][4096];
std::atomic<bool> gUsed[kSlots];

// The default action is restored before raise(), so the signal then ends the process as itself
// instead of entering this handler again.
void removeTemporaries(int signal) {
    for (int i = 0; i < kSlots; ++i)
        if (gUsed[i].load()) unlink(gNames[i]);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Lists a named temporary for the signal handler, which is installed on the first call. An answer
// of -1 (name too long, or all slots taken) costs only the removal on a signal: the destructor
// still unlinks the file.
int remember(const std::string& name) {
    static const bool installed = [] {
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            struct sigaction action {};
            sigaction(s, nullptr, &action);
            // A signal that is ignored (SIGHUP under nohup) or already has a handler keeps its
            // disposition.
            if (action.sa_handler == SIG_DFL) ::signal(s, &removeTemporaries);
        }
        return true;
    }();
    (void)installed;
    if (name.empty() || name.size() >= sizeof gNames[0]) return -1;
    for (int i = 0; i < kSlots; ++i) {
        // Reset on each turn, because a failed exchange stores the slot's actual value here.
        bool expected = false;
        if (!gUsed[i].compare_exchange_strong(expected, true)) continue;
        gNames[i][0] = '\0'; // claimed: filled before a handler could read more than an empty name
        std::memcpy(gNames[i], name.c_str(), name.size() + 1);
        return i;
    }
    return -1;
}

void forget(const std::string& name) {
    for (int i = 0; i < kSlots; ++i)
        if (gUsed[i].load() && name == gNames[i]) gUsed[i].store(false);
}

// The file a path names once its symbolic links are followed, also where the last link dangles (the file is then
// made where it points, as cp does). A loop is refused: there is no file to write.
std::string linkTarget(const std::string& path) {
    std::filesystem::path at = path;
    for (int hops = 0;; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(at, error)) break;
        if (hops == 40) fail(path, "a loop of symbolic links (or a chain of more than 40); no file to write");
        const std::filesystem::path next = std::filesystem::read_symlink(at, error);
        if (error) fail(path, "cannot read the symbolic link: " + error.message());
        // A relative link counts from its own folder: /a/b pointing to ../c becomes /a/../c, which
        // weakly_canonical() below turns into /c.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(at, error);
    if (error) {
        struct stat st {};
        if (stat(at.c_str(), &st) != 0 && errno == ELOOP) fail(path, "a loop of symbolic links; no file to write");
        return at.string();
    }
    return resolved.string();
}

// The mask can only be read by setting it, so it is put back at once. A mask of 022 gives 0666 &
// ~022 = 0644.
mode_t newFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

OutputFile::OutputFile(const std::string& path, Placement placement) : path_(path) {
    if (path.empty()) fail("-o", "an empty file name");
    if (path == "-") {
        // A duplicate, so that the destructor's close() leaves the process's standard output open.
        fd_ = dup(STDOUT_FILENO);
        if (fd_ < 0) fail("standard output", std::strerror(errno));
        stream_ = true;
        return;
    }
    target_ = linkTarget(path);
    struct stat existing {};
    const bool exists = stat(target_.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) fail(path, "is a folder, not a file");
    if (!exists && !path.empty() && path.back() == '/') fail(path, "names a folder, not a file");
    if (exists && !S_ISREG(existing.st_mode)) {
        // A FIFO, a device: written to as it is, never replaced.
        fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) fail(path, std::string("cannot write: ") + std::strerror(errno));
        stream_ = true;
        return;
    }
    std::string folder = std::filesystem::path(target_).parent_path().string();
    if (folder.empty()) folder = ".";
    if ((exists && existing.st_nlink > 1) || placement == Placement::InPlace) {
        // Several names for one file: replacing it would split them. Written in place, as a take is.
        fd_ = open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, newFileMode());
        // With O_CREAT a missing file is no error, so ENOENT points at the folder.
        if (fd_ < 0 && (errno == ENOENT || errno == ENOTDIR)) fail(path, "no such folder: " + folder);
        if (fd_ < 0) fail(path, std::string("cannot write: ") + std::strerror(errno));
        inPlace_ = true;
        return;
    }
    const mode_t mode = exists ? (existing.st_mode & 07777) : newFileMode();
    // Made in the target's own folder because linkat() and rename() in publish() cannot cross file
    // systems.
    fd_ = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        unnamed_ = true;
    } else {
        // Errors about the folder itself would stop a named temporary too; any other is taken as
        // O_TMPFILE being unavailable, and mkstemp() is tried.
        if (errno == ENOENT || errno == ENOTDIR) fail(path, "no such folder: " + folder);
        if (errno == EACCES || errno == EROFS) fail(path, std::string("cannot create the file: ") + std::strerror(errno));
        std::string pattern = target_ + ".tmp-XXXXXX";
        // mkstemp() writes the chosen name over the X's, so it needs a writable, terminated
        // buffer.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = mkstemp(name.data());
        if (fd_ < 0) fail(path, std::string("cannot create the file: ") + std::strerror(errno));
        named_ = name.data();
        remember(named_);
    }
    // Both kinds of temporary start as 0600; fchmod() ignores the umask, so the replaced file's
    // bits arrive exactly.
    fchmod(fd_, mode);
}

// An unnamed temporary vanishes with its last descriptor; a named one must be unlinked, unless
// publish() has already renamed it.
OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (!named_.empty() && !published_) {
        unlink(named_.c_str());
        forget(named_);
    }
}

// Loops over short writes: if 100 of 300 bytes go out and the next write fails, it answers 100
// with the reason in `why`. A write of zero bytes is reported as a full disk, as retrying it could
// loop for ever.
std::size_t OutputFile::writeSome(const void* data, std::size_t size, std::string& why) {
    const char* at = static_cast<const char*>(data);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd_, at + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = std::strerror(n < 0 ? errno : ENOSPC);
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    return written;
}

std::string OutputFile::sync() {
    // EINVAL and EROFS mean that the descriptor does not support syncing, which is not a lost
    // write.
    if (!stream_ && fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return std::strerror(errno);
    return {};
}

void OutputFile::finish() {
    if (const std::string why = sync(); !why.empty()) fail(path_, "cannot write: " + why);
}

void OutputFile::publish() {
    if (stream_ || inPlace_ || published_) return;
    std::string name = named_;
    if (unnamed_) {
        // Give the unnamed file a name beside the target, then move it onto the target in one step.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        // linkat() never overwrites, hence a fresh name and the rename below. A name already taken
        // moves on to the next number, up to a limit; any other error fails at once.
        for (int attempt = 0;; ++attempt) {
            name = target_ + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
            if (errno != EEXIST || attempt > 100) fail(path_, std::string("cannot write: ") + std::strerror(errno));
        }
    }
    if (std::rename(name.c_str(), target_.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        unlink(name.c_str());
        fail(path_, "cannot write: " + why);
    }
    if (!named_.empty()) forget(named_);
    published_ = true;
}

AtomicTextFile::AtomicTextFile(const std::string& path) : out_(std::make_unique<OutputFile>(path)) {
    // The C stream gets its own descriptor: fclose() closes that one, and out_ keeps its own for
    // the fsync() and linkat() that follow.
    const int fd = dup(out_->descriptor());
    stream_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!stream_) {
        if (fd >= 0) close(fd);
        fail(path, "cannot write the file");
    }
}

AtomicTextFile::~AtomicTextFile() {
    if (stream_) std::fclose(stream_);
}

// Closing the stream pushes its buffer to the descriptor before out_ syncs it. The first errno is
// saved because fclose() may change it. stream() is null afterwards, so this is called once.
void AtomicTextFile::finish() {
    const bool failed = std::fflush(stream_) != 0 || std::ferror(stream_) != 0;
    const int why = errno;
    const int status = std::fclose(stream_);
    stream_ = nullptr;
    if (failed || status != 0) fail(out_->path(), std::string("cannot write: ") + std::strerror(failed ? why : errno));
    out_->finish();
}

void AtomicTextFile::publish() { out_->publish(); }

} // namespace vx::host
