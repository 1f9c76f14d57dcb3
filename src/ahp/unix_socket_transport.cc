#include "ahp/unix_socket_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "ahp/error.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/spawn.h"
#include "base/util/utf8.h"

namespace zelvor::ahp {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

struct UnixSocketTransport::Writer {
    explicit Writer(Socket s) : socket(std::move(s)) {}
    Socket socket;
};

namespace {

constexpr std::string_view kSocketTarget = "zelvor_code_ahp::transport::unix_socket";

std::string system_text(const boost::system::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Reads lines up to and including their line feed (or the end of the stream) and hands each reply to the
// request waiting for it. Ends quietly at the end of the stream, on a read failure or on a line that is
// not UTF-8; unreadable lines are skipped.
rt::Task<void> run_socket_reader(Socket socket, std::shared_ptr<PendingReplies> pending) {
    PendingReplies::ReaderScope reader_scope(pending);
    std::string buffer;
    std::array<char, 16 * 1024> chunk{};
    bool ended = false;
    for (;;) {
        std::size_t newline = buffer.find('\n');
        while (newline == std::string::npos && !ended) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::eof || (!ec && n == 0)) {
                ended = true;
                break;
            }
            if (ec) co_return;
            std::size_t scanned = buffer.size();
            buffer.append(chunk.data(), n);
            newline = buffer.find('\n', scanned);
            if ((newline == std::string::npos ? buffer.size() : newline) > kMaxLineBytes) {
                // Ends the connection for both halves; returning frees the buffer.
                base::log::warn(kSocketTarget, "AHP harness line longer than {} bytes; connection closed",
                                kMaxLineBytes);
                ::shutdown(socket.native_handle(), SHUT_RDWR);
                co_return;
            }
        }
        std::string line;
        if (newline != std::string::npos) {
            line = buffer.substr(0, newline + 1);
            buffer.erase(0, newline + 1);
        } else {
            if (buffer.empty()) co_return;  // end of stream
            line = std::move(buffer);
            buffer.clear();
        }
        if (base::util::validate_utf8(line)) co_return;
        base::Result<AhpResponse> response = read_response(line);
        if (response) pending->deliver(std::move(*response));
    }
}

}  // namespace

UnixSocketTransport::UnixSocketTransport(std::unique_ptr<Writer> writer, std::shared_ptr<PendingReplies> pending,
                                         std::uint64_t timeout_ms)
    : LineTransport(std::move(pending), timeout_ms), writer_(std::move(writer)) {}

UnixSocketTransport::~UnixSocketTransport() {
    // Ends the connection for both halves, so the reader task stops and the harness sees the end, instead
    // of both waiting on each other for as long as the process lives.
    end_connection();
}

void UnixSocketTransport::end_connection() {
    // A write in flight ends with an error and the reader sees the end of the stream. The socket object
    // itself stays with its writer: another thread may be inside it.
    if (writer_) ::shutdown(writer_->socket.native_handle(), SHUT_RDWR);
}

rt::Task<base::Result<std::shared_ptr<UnixSocketTransport>>> UnixSocketTransport::connect_with_config(
    std::string path, std::uint64_t timeout_ms) {
    auto fail = [&path](const std::string& why) {
        return transport_error(fmt::format("Failed to connect to {}: {}", path, why));
    };
    if (path.find('\0') != std::string::npos) co_return fail("path contains a NUL byte");
    asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = asio::local::stream_protocol::endpoint(path);
    } catch (const boost::system::system_error& e) {
        co_return fail(system_text(e.code()));
    }
    Socket socket(rt::runtime().executor());
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(system_text(ec));

    // The reading half is a second descriptor of the same connection, so the reader task and the writers
    // never share a socket object.
    int read_fd = ::dup(socket.native_handle());
    if (read_fd < 0) {
        co_return fail(system_text(boost::system::error_code(errno, boost::system::system_category())));
    }
    Socket reader(rt::runtime().executor());
    boost::system::error_code assign_error;
    reader.assign(asio::local::stream_protocol(), read_fd, assign_error);
    if (assign_error) {
        ::close(read_fd);
        co_return fail(system_text(assign_error));
    }
    auto pending = std::make_shared<PendingReplies>();
    rt::spawn_detached(run_socket_reader(std::move(reader), pending));
    auto writer = std::make_unique<Writer>(std::move(socket));
    co_return std::shared_ptr<UnixSocketTransport>(new UnixSocketTransport(std::move(writer), std::move(pending), timeout_ms));
}

rt::Task<base::Result<void>> UnixSocketTransport::write_line(std::string line) {
    rt::MutexGuard guard = co_await writer_mutex_.lock();
    auto [ec, n] = co_await asio::async_write(writer_->socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_error(AhpErrorKind::io, system_text(ec));
    co_return base::ok();
}

}  // namespace zelvor::ahp
