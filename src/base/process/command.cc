/*
 * Builds a command step by step and starts it with posix_spawn in its own process group. The
 * setters only record; spawn() checks the strings, merges the environment, resolves the program,
 * opens pipes, queues the child's descriptor actions and then starts it. The order matters: what
 * can be refused early is refused before a process exists, and later failures go through
 * `abandon`, which kills and reaps the child. Descriptors sit in Fd objects until a stream
 * descriptor takes them over, so an early return closes them. spawn() changes nothing in the
 * command, which can be started again.
 */
#include "base/process/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/process/impl.h"

extern char** environ;

namespace zelvor::base::process {

namespace {

// Searched only when neither a changed child PATH nor our own PATH is available.
constexpr std::string_view kDefaultPath = "/usr/bin:/bin";

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::invalid_input); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// An owned descriptor, closed unless released.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // Declaring the moves removes the copies, so two objects cannot close the same number.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        // 0 is a valid descriptor, hence the test against 0 and -1 as the empty mark.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Our pipe ends never sit on 0, 1 or 2, even when this process has closed its standard streams,
// so the child's dup2 onto those numbers cannot clobber one pipe end with another.
Result<Fd> above_stdio(int fd) {
    // Takes ownership at once: when the number is low, the original is closed on return, whether
    // or not the duplication worked. If pipe() gave 0 and 3, then 0 is copied to the lowest free
    // number from 3 up, here 4, and 0 is closed.
    Fd owned(fd);
    if (fd > 2) return owned;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error::from_errno(errno);
    return Fd(moved);
}

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    ZV_TRY(platform::open_pipe(fds));
    Pipe p;
    auto r = above_stdio(fds[0]);
    // Both ends are wrapped before either result is checked; returning after a failure of the
    // first would leak the raw second descriptor.
    auto w = above_stdio(fds[1]);
    if (!r) return std::move(r).error();
    if (!w) return std::move(w).error();
    p.read = std::move(*r);
    p.write = std::move(*w);
    return p;
}

Result<void> set_nonblocking(int fd) {
    // Keeps the flags already set. The mode belongs to this end of the pipe alone, so the child's
    // end stays blocking, as ordinary programs expect.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::from_errno(errno);
    return ok();
}

// Sets `err` only when returning false. A directory or a file without execute permission gives
// EACCES, and a failed stat() passes on its own errno, which lets the search tell "unusable" from
// "absent".
bool is_executable_file(const std::string& path, int& err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        err = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        err = EACCES;
        return false;
    }
    return true;
}

// Like execvp's search, done before spawning so that the child's PATH can differ from ours.
// An existing but unusable candidate reports "Permission denied", as the shell would.
Result<std::string> resolve_program(const std::string& program, std::string_view path) {
    if (program.empty()) return Error::from_errno(ENOENT);
    // A name with a slash skips the search and is not checked here. If it is relative, it is
    // looked up after the child has changed directory.
    if (program.find('/') != std::string::npos) return program;
    bool saw_denied = false;
    std::size_t start = 0;
    for (;;) {
        // An empty entry means the current directory: "/a::/b" tries /a/x, then x in our
        // directory, then /b/x. An empty search path is a single empty entry.
        std::size_t end = path.find(':', start);
        std::string_view dir = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
        // A relative PATH entry means our directory, not the child's new one.
        if (!candidate.starts_with('/')) {
            std::error_code ec;
            std::filesystem::path here = std::filesystem::current_path(ec);
            if (!ec) candidate = (here / candidate).string();
        }
        int err = 0;
        if (is_executable_file(candidate, err)) return candidate;
        if (err == EACCES) saw_denied = true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A denied candidate does not end the search, since a later directory may hold a usable one;
    // it only decides which error is reported when none is found.
    return Error::from_errno(saw_denied ? EACCES : ENOENT);
}

// posix_spawn's C structures, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // Destroying a structure whose init failed or never ran is undefined, so each flag is set only
    // after its init succeeded.
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

// The posix_spawn family returns the error number instead of setting errno.
Result<void> check(int rc) {
    if (rc != 0) return Error::from_errno(rc);
    return ok();
}

}  // namespace

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

Command& Command::args(std::initializer_list<std::string> values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
    dir_ = std::move(dir);
    return *this;
}

Command& Command::env(std::string key, std::string value) {
    env_changes_.emplace_back(std::move(key), std::move(value));
    return *this;
}

Command& Command::env_remove(std::string key) {
    env_changes_.emplace_back(std::move(key), std::nullopt);
    return *this;
}

Command& Command::env_clear() {
    // Changes made before this call are dropped as well; those made after it apply to an empty
    // environment.
    clear_env_ = true;
    env_changes_.clear();
    return *this;
}

Command& Command::stdin_mode(Stdio mode) {
    stdin_ = mode;
    return *this;
}

Command& Command::stdout_mode(Stdio mode) {
    stdout_ = mode;
    return *this;
}

Command& Command::stderr_mode(Stdio mode) {
    stderr_ = mode;
    return *this;
}

Result<Child> Command::spawn(const rt::Executor& executor) const {
    // Refuse what the C interfaces would silently cut short.
    if (has_nul(program_)) return invalid("the program name contains a NUL byte");
    for (const auto& a : args_) {
        if (has_nul(a)) return invalid("a process argument contains a NUL byte");
    }
    if (dir_ && has_nul(dir_->native())) return invalid("the working directory contains a NUL byte");
    for (const auto& [key, value] : env_changes_) {
        // A key such as "A=B" with value "C" would become the entry "A=B=C", which sets A instead.
        if (key.empty() || key.find('=') != std::string::npos || has_nul(key)) {
            return invalid("environment variable names must be non-empty and contain no '=' or NUL byte");
        }
        if (value && has_nul(*value)) return invalid("an environment variable value contains a NUL byte");
    }

    // The child's environment as "KEY=VALUE" entries.
    std::vector<std::string> env_entries;
    if (!clear_env_) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_entries.emplace_back(*e);
    }
    std::optional<std::string> child_path;
    for (const auto& [key, value] : env_changes_) {
        // Changes apply in call order and each first removes the entries of its key, so the last
        // one wins: A=1 then A=2 leaves just "A=2", and a removal adds nothing back. The "=" in
        // the prefix keeps a change to PATH from touching PATHEXT.
        std::string prefix = key + "=";
        std::erase_if(env_entries, [&](const std::string& e) { return e.starts_with(prefix); });
        if (value) env_entries.push_back(prefix + *value);
    }
    for (const auto& e : env_entries) {
        if (e.starts_with("PATH=")) child_path = e.substr(5);
    }
    bool path_changed = false;
    // The child's PATH guides the search only if a change names it and a value remains. After
    // env_clear() alone, or after removing PATH, the program is still found through ours.
    for (const auto& change : env_changes_) path_changed = path_changed || change.first == "PATH";
    std::string search_path;
    if (path_changed && child_path) {
        search_path = *child_path;
    } else if (const char* ours = std::getenv("PATH")) {
        search_path = ours;
    } else {
        search_path = kDefaultPath;
    }
    std::string resolved = ZV_TRY(resolve_program(program_, search_path));

    std::vector<char*> argv;
    // argv[0] keeps the name as given, while the resolved path is used only to find the file.
    // These pointers borrow from program_ and args_.
    argv.push_back(const_cast<char*>(program_.c_str()));
    for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // env_entries must not change from here until the spawn, or these pointers would dangle.
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Pipes: the parent's end stays here (non-blocking, for the runtime), the child's end is
    // duplicated onto 0/1/2 in the child and closed here once it has started.
    std::optional<Pipe> in_pipe, out_pipe, err_pipe;
    if (stdin_ == Stdio::piped) in_pipe = ZV_TRY(make_pipe());
    if (stdout_ == Stdio::piped) out_pipe = ZV_TRY(make_pipe());
    if (stderr_ == Stdio::piped) err_pipe = ZV_TRY(make_pipe());

    SpawnSetup setup;
    ZV_TRY(check(posix_spawn_file_actions_init(&setup.actions)));
    setup.actions_ready = true;
    ZV_TRY(check(posix_spawnattr_init(&setup.attr)));
    setup.attr_ready = true;

    // Queues what the child does for one standard stream. Inherit queues nothing, null opens the
    // device inside the child, and piped duplicates the child's end onto `target`. The duplicate
    // does not carry close-on-exec, so it survives the exec.
    auto wire = [&](Stdio mode, const std::optional<Pipe>& pipe, int target, bool child_reads) -> Result<void> {
        switch (mode) {
            case Stdio::inherit:
                return ok();
            case Stdio::null:
                return check(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                              child_reads ? O_RDONLY : O_WRONLY, 0));
            case Stdio::piped:
                return check(posix_spawn_file_actions_adddup2(
                    &setup.actions, child_reads ? pipe->read.get() : pipe->write.get(), target));
        }
        return ok();
    };
    ZV_TRY(wire(stdin_, in_pipe, 0, true));
    ZV_TRY(wire(stdout_, out_pipe, 1, false));
    ZV_TRY(wire(stderr_, err_pipe, 2, false));
    if (dir_) ZV_TRY(check(posix_spawn_file_actions_addchdir_np(&setup.actions, dir_->c_str())));
    // File actions run in the order they were added, so this one comes after the duplications,
    // which still need the pipe descriptors as their sources.
    ZV_TRY(platform::close_other_fds(&setup.actions));

    // Own process group, so the whole tree can be signalled at once; signal handlers and masks
    // of this process (SIGPIPE ignored by a host interpreter, for one) must not leak into it.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Group 0 means a new group numbered like the child's own pid, which is why one number serves
    // as both ids.
    ZV_TRY(check(posix_spawnattr_setpgroup(&setup.attr, 0)));
    ZV_TRY(check(posix_spawnattr_setsigdefault(&setup.attr, &all)));
    ZV_TRY(check(posix_spawnattr_setsigmask(&setup.attr, &none)));
    // The values set above are ignored unless their flags are given here.
    ZV_TRY(check(posix_spawnattr_setflags(&setup.attr,
                                          POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)));

    // posix_spawn reports a failed exec (or chdir) as its result and reaps that child itself.
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, resolved.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
        rc != 0) {
        return Error::from_errno(rc);
    }
    auto group = std::make_shared<ProcessGroup>(pid);

    // From here on a failure must not leave the child behind.
    auto abandon = [&](Error e) -> Error {
        // Until a Child owns the process, no destructor here would kill it, so each error return
        // below has to pass through this.
        kill_and_reap(group);
        return e;
    };
    if (!group->track()) return abandon(Error("the process is shutting down: no new child processes are started"));
    // The parent must drop its copies of the child's ends: while it held a write end of stdout or
    // stderr itself, reading that stream would never reach its end.
    if (in_pipe) in_pipe->read.reset();
    if (out_pipe) out_pipe->write.reset();
    if (err_pipe) err_pipe->write.reset();

    auto watch = platform::ExitWatch::open(executor, pid);
    if (!watch) return abandon(std::move(watch).error());
    auto impl = std::make_unique<Child::Impl>(Child::Impl{executor, group, std::move(*watch), {}, {}, {}});

    auto attach = [&](Fd& fd, boost::asio::posix::stream_descriptor& into) -> Result<void> {
        ZV_TRY(set_nonblocking(fd.get()));
        boost::system::error_code ec;
        into.assign(fd.get(), ec);
        if (ec) return error_from(ec);
        // Ownership passes only once assign() has succeeded. Releasing earlier would leak the
        // descriptor on failure, and not releasing it would close the same number twice.
        fd.release();
        return ok();
    };
    if (in_pipe) {
        auto p = std::make_unique<PipeWriter::Impl>(
            PipeWriter::Impl{boost::asio::posix::stream_descriptor(executor), group});
        if (auto r = attach(in_pipe->write, p->descriptor); !r) return abandon(std::move(r).error());
        impl->stdin_pipe.emplace(PipeWriter(std::move(p)));
    }
    // Pointers are paired so that the loop works on the real pipes and slots, not on copies; a
    // stream that is not piped leaves its slot empty.
    for (auto [pipe, slot] : {std::pair{&out_pipe, &impl->stdout_pipe}, std::pair{&err_pipe, &impl->stderr_pipe}}) {
        if (!*pipe) continue;
        auto p = std::make_unique<PipeReader::Impl>(
            PipeReader::Impl{boost::asio::posix::stream_descriptor(executor), group, false});
        if (auto r = attach((*pipe)->read, p->descriptor); !r) return abandon(std::move(r).error());
        slot->emplace(PipeReader(std::move(p)));
    }
    // From here the handle's destructor takes over the duty of killing and reaping.
    return Child(std::move(impl));
}

}  // namespace zelvor::base::process
