// The stream under TLS that reads ahead from the socket: bytes it has taken
// must still count as readable (or the connection waits on a socket that
// has nothing more to give), and whatever the sizes asked for, the bytes
// come out whole and in order.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "common/gobj.h"
#include "imap/read_ahead.h"

using halvorin::GErrorHolder;
using halvorin::GObjPtr;

namespace {

// Both ends of one TCP connection on 127.0.0.1.
struct LoopbackPair {
    GObjPtr<GSocketConnection> client, server;

    LoopbackPair() {
        GObjPtr<GSocketListener> listener(g_socket_listener_new());
        GObjPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
        GObjPtr<GSocketAddress> any_port(g_inet_socket_address_new(loopback.get(), 0));
        GObjPtr<GSocketAddress> bound;
        GErrorHolder err;
        GSocketAddress* effective = nullptr;
        if (!g_socket_listener_add_address(listener.get(), any_port.get(), G_SOCKET_TYPE_STREAM,
                                           G_SOCKET_PROTOCOL_TCP, nullptr, &effective, err.out()))
            throw std::runtime_error(err.message());
        bound.reset(effective);
        GObjPtr<GSocketClient> connector(g_socket_client_new());
        client.reset(g_socket_client_connect(connector.get(), G_SOCKET_CONNECTABLE(bound.get()), nullptr, err.out()));
        if (!client) throw std::runtime_error(err.message());
        server.reset(g_socket_listener_accept(listener.get(), nullptr, nullptr, err.out()));
        if (!server) throw std::runtime_error(err.message());
    }

    void send(const std::string& bytes) const {
        ASSERT_TRUE(g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(server.get())), bytes.data(),
                                              bytes.size(), nullptr, nullptr, nullptr));
    }
    GInputStream* client_in() const { return g_io_stream_get_input_stream(G_IO_STREAM(client.get())); }
};

// A non-blocking read of up to `n` bytes; "" with `would_block` set when
// nothing is there.
std::string read_now(GInputStream* in, std::size_t n, bool* would_block = nullptr) {
    std::string out(n, '\0');
    GErrorHolder err;
    const gssize got =
        g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(in), out.data(), n, nullptr, err.out());
    if (would_block) *would_block = got < 0 && err.matches(G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

gboolean note_ready(GObject*, gpointer fired) {
    *static_cast<bool*>(fired) = true;
    return G_SOURCE_REMOVE;
}

// Whether a source of the stream fires without waiting (a few rounds of a
// private main context that never block).
bool source_fires_at_once(GInputStream* in) {
    GMainContext* context = g_main_context_new();
    GSource* source = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(in), nullptr);
    bool fired = false;
    g_source_set_callback(source, G_SOURCE_FUNC(note_ready), &fired, nullptr);
    g_source_attach(source, context);
    for (int i = 0; i < 10 && !fired; ++i) g_main_context_iteration(context, FALSE);
    g_source_destroy(source);
    g_source_unref(source);
    g_main_context_unref(context);
    return fired;
}

TEST(ReadAheadTest, BytesTakenFromTheSocketStayReadableUntilHandedOut) {
    LoopbackPair pair;
    GObjPtr<GInputStream> in(imap::read_ahead_new(pair.client_in(), 64));
    auto* pollable = G_POLLABLE_INPUT_STREAM(in.get());
    ASSERT_TRUE(g_pollable_input_stream_can_poll(pollable));
    EXPECT_FALSE(g_pollable_input_stream_is_readable(pollable));
    EXPECT_FALSE(source_fires_at_once(in.get()));

    pair.send("* OK ready\r\n");
    // Bounded: the bytes are on loopback already or within moments.
    for (int i = 0; i < 500 && !g_pollable_input_stream_is_readable(pollable); ++i) g_usleep(10 * 1000);
    ASSERT_EQ(read_now(in.get(), 5), "* OK ");  // all 12 bytes left the socket here

    EXPECT_TRUE(g_pollable_input_stream_is_readable(pollable));
    EXPECT_TRUE(source_fires_at_once(in.get()));
    EXPECT_EQ(read_now(in.get(), 2), "re");
    EXPECT_EQ(read_now(in.get(), 100), "ady\r\n");

    bool would_block = false;
    EXPECT_EQ(read_now(in.get(), 5, &would_block), "");
    EXPECT_TRUE(would_block);
    EXPECT_FALSE(g_pollable_input_stream_is_readable(pollable));
}

TEST(ReadAheadTest, EveryByteArrivesInOrderWhateverTheReadSizes) {
    LoopbackPair pair;
    std::string sent(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (char& c : sent) c = static_cast<char>(random());
    // The peer writes while we read: more than a socket holds.
    std::thread writer([&] {
        pair.send(sent);
        g_io_stream_close(G_IO_STREAM(pair.server.get()), nullptr, nullptr);
    });
    GObjPtr<GInputStream> in(imap::read_ahead_new(pair.client_in(), 4096));
    // Smaller than, equal to and larger than what it holds: pieces of a
    // header, whole records, reads that bypass it.
    const std::size_t sizes[] = {5, 1, 4096, 16384 + 5, 3, 4095, 70000, 2};
    std::string received;
    for (std::size_t i = 0; received.size() <= sent.size() && i < 100000; ++i) {
        std::string piece(sizes[i % std::size(sizes)], '\0');
        const gssize n = g_input_stream_read(in.get(), piece.data(), piece.size(), nullptr, nullptr);
        if (n <= 0) {
            EXPECT_EQ(n, 0) << "read failed after " << received.size() << " bytes";
            break;
        }
        received.append(piece, 0, static_cast<std::size_t>(n));
    }
    // Should reading have stopped early, the writer then fails instead of waiting.
    g_io_stream_close(G_IO_STREAM(pair.client.get()), nullptr, nullptr);
    writer.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

}  // namespace
