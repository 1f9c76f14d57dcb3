/*
 * Drives a started child to its end: hands out its pipes, signals its process group, waits for the
 * exit and collects output. wait() is the base, looping over the group's exit status and the exit
 * watch; wait_with_timeout() and output() race it against a timer. A cancelled wait() kills the
 * group, so losing such a race also ends the child. All state sits in the Impl, which a move
 * leaves null; an empty handle answers with a closed error, nullopt or -1. The process group is
 * shared, so reaping can go on after the Impl is gone.
 */
#include "base/process/child.h"

#include <signal.h>

#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/process/impl.h"

namespace zelvor::base::process {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// How long a killed child may take to die before output() gives up on its status. SIGKILL is
// immediate unless the process is stuck inside the kernel.
constexpr std::chrono::seconds kExitAfterKillGrace{5};
constexpr std::size_t kReadBytes = 64 * 1024;

Error empty_handle() { return Error("the child process handle is empty", ErrorKind::closed); }

// Asio's awaitable operators need default-constructible results; Result<T> is not.
template <typename T>
rt::Task<std::optional<T>> optional_of(rt::Task<T> task) {
    // A Result holding an error still arrives as a filled optional, so has_value() on the far side
    // tells "finished" from "never finished", not success from failure.
    co_return co_await std::move(task);
}

struct Collected {
    std::string bytes;
    // Counts dropped bytes too, so it can exceed bytes.size().
    std::uint64_t total = 0;
    bool truncated = false;
    std::optional<Error> error;  // a failure other than cancellation
};

// Reads one stream to its end and returns true on each path, read errors included. A failure goes
// into `into.error` instead of being thrown, because an exception would make `&&` cancel the other
// stream and the wait. `into` must outlive the task; a null pipe (not piped, or already taken)
// counts as an empty stream.
rt::Task<bool> collect(PipeReader* pipe, Collected& into, std::size_t max_bytes) {
    if (pipe == nullptr) co_return true;
    std::vector<char> buffer(kReadBytes);
    for (;;) {
        Result<std::size_t> n{std::size_t{0}};
        try {
            n = co_await pipe->read_some(buffer);
        } catch (const boost::system::system_error&) {
            co_return true;  // cancelled before the read began; the caller kills the group
        }
        if (!n) {
            if (!n.error().is_cancelled()) into.error = std::move(n).error();
            co_return true;
        }
        if (*n == 0) co_return true;
        into.total += *n;
        // Reading goes on past the limit and only the storing stops. With max_bytes 100, 70 bytes
        // held and 50 just read, room is 30: 30 are appended, truncated is set and total grows by
        // 50. Filling the limit exactly does not set truncated.
        std::size_t room = max_bytes - std::min(max_bytes, into.bytes.size());
        into.bytes.append(buffer.data(), std::min(*n, room));
        if (*n > room) into.truncated = true;
    }
}

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    // Without this test a self-assignment would kill its own child. Otherwise `dropped` takes over
    // the old child, and its destructor ends that child once the new Impl is in place.
    if (this != &other) {
        Child dropped(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Child::~Child() {
    if (!impl_) return;
    if (impl_->group->forked()) {
        // A handle inherited through fork belongs to the original process: closing its descriptors
        // here would unregister them from the event queue the two processes share.
        (void)impl_.release();
        return;
    }
    // This copy keeps the group alive past impl_.reset() below, for the reaping that follows.
    std::shared_ptr<ProcessGroup> group = impl_->group;
    if (impl_->group_released) {
        impl_.reset();
        reap(std::move(group));
        return;
    }
    (void)group->signal(SIGKILL);
    impl_.reset();  // closes the pipes and the exit watch
    kill_and_reap(std::move(group));
}

void Child::release_group() {
    if (impl_) impl_->group_released = true;
}

int Child::id() const { return impl_ ? impl_->group->pid() : -1; }

std::optional<PipeWriter> Child::take_stdin() {
    if (!impl_) return std::nullopt;
    // exchange() rather than a plain move: a moved-from optional stays engaged, so a second take
    // would hand out a hollow pipe and output() would try to read from it.
    return std::exchange(impl_->stdin_pipe, std::nullopt);
}

std::optional<PipeReader> Child::take_stdout() {
    if (!impl_) return std::nullopt;
    return std::exchange(impl_->stdout_pipe, std::nullopt);
}

std::optional<PipeReader> Child::take_stderr() {
    if (!impl_) return std::nullopt;
    return std::exchange(impl_->stderr_pipe, std::nullopt);
}

Result<void> Child::kill() {
    if (!impl_) return empty_handle();
    return impl_->group->signal(SIGKILL);
}

Result<void> Child::terminate() {
    if (!impl_) return empty_handle();
    return impl_->group->signal(SIGTERM);
}

rt::Task<Result<ExitStatus>> Child::wait() {
    if (!impl_) co_return empty_handle();
    // Reaches only a stdin still held here; a writer that was taken must be closed by its owner
    // before the child sees end of input.
    impl_->stdin_pipe.reset();
    for (;;) {
        // The status is checked before sleeping and again after each wake-up, so a child that has
        // already exited is answered without waiting, and a wake-up without a status just waits
        // again.
        Result<std::optional<ExitStatus>> status = impl_->group->exit_status();
        if (!status) co_return std::move(status).error();
        if (*status) co_return **status;
        boost::system::error_code ec;
        try {
            co_await impl_->exit_watch.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        } catch (const boost::system::system_error& e) {
            ec = e.code();  // cancellation requested before the wait started
        }
        if (is_cancellation(ec)) {
            (void)impl_->group->signal(SIGKILL);
            co_return Error::cancelled("waiting for the child process was cancelled");
        }
        if (ec) co_return error_from(ec);
    }
}

rt::Task<Result<ExitStatus>> Child::wait_with_timeout(std::chrono::milliseconds timeout) {
    if (!impl_) co_return empty_handle();
    boost::asio::steady_timer timer(impl_->executor, timeout);
    std::variant<std::optional<Result<ExitStatus>>, std::monostate> raced;
    try {
        raced = co_await (optional_of(wait()) || timer.async_wait(boost::asio::use_awaitable));
    } catch (const boost::system::system_error&) {
        (void)impl_->group->signal(SIGKILL);
        co_return Error::cancelled("waiting for the child process was cancelled");
    }
    // Index 0 with an empty optional is also the initial state of `raced`, so the index alone does
    // not prove that wait() finished.
    if (auto* done = std::get_if<0>(&raced); done != nullptr && done->has_value()) {
        co_return std::move(**done);
    }
    // The losing wait() has killed the group already; repeat it in case the race ended first.
    (void)impl_->group->signal(SIGKILL);
    co_return Error::timed_out(fmt::format(
        "the child process did not exit within {} ms; its process group was killed", timeout.count()));
}

rt::Task<Result<Output>> Child::output(OutputOptions options) {
    if (!impl_) co_return empty_handle();
    impl_->stdin_pipe.reset();
    // These point into the Impl, so the pipes must not be taken while the collection runs.
    PipeReader* out_pipe = impl_->stdout_pipe ? &*impl_->stdout_pipe : nullptr;
    PipeReader* err_pipe = impl_->stderr_pipe ? &*impl_->stderr_pipe : nullptr;
    Collected out;
    Collected err;
    std::optional<Result<ExitStatus>> status;
    bool timed_out = false;

    try {
        // `&&` completes when both streams have ended and the child has exited. A background
        // process that keeps the child's stdout open therefore holds this up after the exit, until
        // the time-out if there is one. Each collect() yields a bool, which puts the wait's status
        // at index 2 of the tuple.
        auto everything = collect(out_pipe, out, options.max_bytes) && collect(err_pipe, err, options.max_bytes) &&
                          optional_of(wait());
        if (!options.timeout) {
            status = std::get<2>(co_await std::move(everything));
        } else {
            boost::asio::steady_timer timer(impl_->executor, *options.timeout);
            auto raced = co_await (std::move(everything) || timer.async_wait(boost::asio::use_awaitable));
            if (auto* done = std::get_if<0>(&raced)) {
                status = std::get<2>(std::move(*done));
            } else {
                timed_out = true;
            }
        }
    } catch (const boost::system::system_error&) {
        (void)impl_->group->signal(SIGKILL);
        co_return Error::cancelled("collecting the child process output was cancelled");
    }

    if (timed_out) {
        // The cancelled reads and wait have killed the group; make sure, then collect the status
        // the kill produced, bounded in case the child is stuck in the kernel.
        (void)impl_->group->signal(SIGKILL);
        boost::asio::steady_timer grace(impl_->executor, kExitAfterKillGrace);
        std::variant<std::optional<Result<ExitStatus>>, std::monostate> raced;
        try {
            raced = co_await (optional_of(wait()) || grace.async_wait(boost::asio::use_awaitable));
        } catch (const boost::system::system_error&) {
            co_return Error::cancelled("collecting the child process output was cancelled");
        }
        // This can be a genuine exit status: a child that exited with 0 while a descendant held
        // its stdout open is reported with 0 and timed_out set.
        if (auto* done = std::get_if<0>(&raced); done != nullptr && done->has_value()) status = std::move(**done);
        if (!status || (!*status && status->error().is_cancelled())) {
            co_return Error(fmt::format("the child process {} did not exit after its process group was killed",
                                        impl_->group->pid()));
        }
    } else {
        // Read errors count only when the collection ran to its end; after a time-out the partial
        // output is returned regardless. An error on stdout hides one on stderr.
        if (out.error) co_return *out.error;
        if (err.error) co_return *err.error;
    }
    if (!status) co_return Error::cancelled("waiting for the child process was cancelled");
    if (!*status) co_return std::move(*status).error();
    co_return Output{
        .status = **status,
        .out = std::move(out.bytes),
        .err = std::move(err.bytes),
        .out_truncated = out.truncated,
        .err_truncated = err.truncated,
        .out_total = out.total,
        .err_total = err.total,
        .timed_out = timed_out,
    };
}

}  // namespace zelvor::base::process
