// One window's WebSocket: inbound frames go to the core, outbound frames leave in queue order.
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "web_internal.hpp"

namespace framework::web {

IpcSession::IpcSession(Server& server, beast::tcp_stream stream, std::string label)
    : m_server(server), m_ws(std::move(stream)), m_label(std::move(label)) {}

void IpcSession::start(Request req) {
    m_ws.read_message_max(k_max_frame_bytes);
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
    m_queue.push_back(std::move(frame));
    if (!m_writing) write_next();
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
                         self->m_queue.pop_front();
                         if (ec) {
                             self->m_open = false;
                             self->m_writing = false;
                             self->m_queue.clear();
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
