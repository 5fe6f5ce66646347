// One window's WebSocket: inbound frames go to the core, outbound frames leave in queue order.
#include <utility>

#include <cstdio>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "web_internal.hpp"

namespace framework::web {

IpcSession::IpcSession(Server& server, beast::tcp_stream stream, std::string label)
    : m_server(server), m_ws(std::move(stream)), m_label(std::move(label)) {
    m_server.ipc_sessions.fetch_add(1);
}

IpcSession::~IpcSession() { m_server.ipc_sessions.fetch_sub(1); }

void IpcSession::start(Request req) {
    m_ws.read_message_max(k_max_frame_bytes);
    // The handshake must end within the request deadline; an open page is pinged when quiet
    // and dropped when it stays silent.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = m_server.options.request_timeout;
    timeouts.idle_timeout = m_server.options.idle_timeout;
    timeouts.keep_alive_pings = true;
    m_ws.set_option(timeouts);
    // Whole messages in one frame: the page reads messages, not fragments.
    m_ws.auto_fragment(false);
    m_ws.text(true);
    m_ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->m_open = true;
        self->m_server.attach(self->m_label, self);
        self->read();
    });
}

void IpcSession::read() {
    m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
            // Includes an oversized message: Beast has already failed the connection.
            self->m_open = false;
            self->m_server.detach(self->m_label, self.get());
            return;
        }
        if (self->m_closing) return;
        const std::string frame = beast::buffers_to_string(self->m_buffer.data());
        self->m_buffer.consume(self->m_buffer.size());
        self->m_server.ctx->receive(self->m_label, frame);
        self->read();
    });
}

void IpcSession::send(std::string frame) {
    if (!open()) return;
    if (m_queued_bytes + frame.size() > m_server.options.max_outbound_bytes)
        return overflow(frame.size());
    m_queued_bytes += frame.size();
    auto& high = m_server.outbound_high_water;
    for (std::size_t seen = high.load();
         m_queued_bytes > seen && !high.compare_exchange_weak(seen, m_queued_bytes);) {}
    m_queue.push_back(std::move(frame));
    if (!m_writing) write_next();
}

void IpcSession::overflow(std::size_t incoming) {
    std::fprintf(
        stderr,
        "web host: window \"%s\" stopped reading (%zu bytes queued, %zu more); closing its "
        "connection\n",
        m_label.c_str(), m_queued_bytes, incoming);
    m_open = false;
    // The frame being written stays alive until its write ends; the rest goes now.
    if (m_writing && !m_queue.empty()) {
        m_queue.erase(m_queue.begin() + 1, m_queue.end());
        m_queued_bytes = m_queue.front().size();
    } else {
        m_queue.clear();
        m_queued_bytes = 0;
    }
    beast::error_code ec;
    beast::get_lowest_layer(m_ws).socket().close(ec);
    m_server.detach(m_label, this);
}

void IpcSession::write_next() {
    if (m_queue.empty()) {
        m_writing = false;
        if (m_closing) finish_close();
        return;
    }
    m_writing = true;
    m_ws.async_write(asio::buffer(m_queue.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         self->m_queued_bytes -= self->m_queue.front().size();
                         self->m_queue.pop_front();
                         if (ec || !self->m_open) {
                             self->m_open = false;
                             self->m_writing = false;
                             self->m_queue.clear();
                             self->m_queued_bytes = 0;
                             return;
                         }
                         self->write_next();
                     });
}

void IpcSession::close() {
    if (!m_open || m_closing) return;
    m_closing = true;
    if (!m_writing) finish_close();
}

void IpcSession::finish_close() {
    m_ws.async_close(websocket::close_code::going_away,
                     [self = shared_from_this()](beast::error_code) { self->m_open = false; });
}

} // namespace framework::web
