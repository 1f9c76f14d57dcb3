/*
 * Moves bytes over a child's pipes from coroutines, turning end of stream, system errors and
 * cancellation into Results. Reads go through Asio, with read_chunk layered on read_some; writes
 * call write() directly and use Asio only to wait for room. A handle that was closed or moved from
 * has a null impl_, which both directions report as a closed pipe.
 */
#include "base/process/pipe.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/process/impl.h"
#include "base/rt/sigpipe.h"

namespace zelvor::base::process {

namespace {

// A write to a pipe whose reader is gone raises SIGPIPE, which by default ends the whole process;
// suppressed on this thread for the write, so the caller gets EPIPE.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    // write_all reads errno after this object is destroyed, so its destructor must leave errno as
    // write() set it.
    rt::SigpipeSuppressor quiet;
    return ::write(fd, data, size);
}

Error closed_pipe() { return Error("the pipe was closed", ErrorKind::closed); }

}  // namespace

PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
// Pipes inherited through fork are left alone, as Child handles are (child.cc).
PipeReader::~PipeReader() {
    // release() gives up the pointer without deleting it, so Asio's descriptor cleanup never runs
    // on state copied from the parent.
    if (impl_ && impl_->group && impl_->group->forked()) (void)impl_.release();
}

rt::Task<Result<std::size_t>> PipeReader::read_some(std::span<char> buffer) {
    if (!impl_) co_return closed_pipe();
    // Once at_end is set, the descriptor is not read again. An empty buffer also gives 0, though
    // the stream may still have data.
    if (impl_->at_end || buffer.empty()) co_return std::size_t{0};
    boost::system::error_code ec;
    std::size_t n = 0;
    try {
        n = co_await impl_->descriptor.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                       boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    } catch (const boost::system::system_error& e) {
        ec = e.code();  // cancellation requested before the read started
    }
    if (ec == boost::asio::error::eof) {
        impl_->at_end = true;
        co_return std::size_t{0};
    }
    if (is_cancellation(ec)) {
        (void)impl_->group->signal(SIGKILL);
        co_return Error::cancelled("reading from the child process was cancelled");
    }
    if (ec) co_return error_from(ec);
    co_return n;
}

rt::Task<Result<std::string>> PipeReader::read_chunk(std::size_t max_bytes) {
    // At least one byte, since read_some returns 0 for an empty buffer and the caller would take
    // the empty string for the end.
    std::string chunk(std::max<std::size_t>(max_bytes, 1), '\0');
    Result<std::size_t> n{std::size_t{0}};
    try {
        n = co_await read_some(chunk);
    } catch (const boost::system::system_error&) {
        // Cancellation requested before read_some's body starts is thrown here, past its own
        // handling and its null check, so both are repeated.
        if (impl_) (void)impl_->group->signal(SIGKILL);
        co_return Error::cancelled("reading from the child process was cancelled");
    }
    if (!n) co_return std::move(n).error();
    chunk.resize(*n);
    co_return chunk;
}

PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() {
    if (impl_ && impl_->group && impl_->group->forked()) (void)impl_.release();
}

void PipeWriter::close() { impl_.reset(); }

rt::Task<Result<void>> PipeWriter::write_all(std::string_view data) {
    if (!impl_) co_return closed_pipe();
    // A write may be partial: if 65536 of 100000 bytes fit, the next pass offers the remaining
    // 34464. After an error, earlier bytes may already have reached the pipe.
    while (!data.empty()) {
        ssize_t n = write_without_sigpipe(impl_->descriptor.native_handle(), data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::from_errno(errno);
        boost::system::error_code ec;
        try {
            co_await impl_->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_write,
                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        } catch (const boost::system::system_error& e) {
            ec = e.code();
        }
        if (is_cancellation(ec)) {
            (void)impl_->group->signal(SIGKILL);
            co_return Error::cancelled("writing to the child process was cancelled");
        }
        if (ec) co_return error_from(ec);
    }
    co_return ok();
}

}  // namespace zelvor::base::process
