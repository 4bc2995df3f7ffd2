#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plxbench {

// Where a floor client collects what it reads: storage that grows by doubling and keeps its
// size between exchanges, so reads neither reallocate nor zero-fill once warmed up.
class ReceiveBuffer {
  public:
    void clear() { used = 0; }
    // Room for at least n more bytes at end().
    char* reserveTail(std::size_t n);
    void commit(std::size_t n) { used += n; }
    std::size_t size() const { return used; }
    std::string_view view() const { return std::string_view(storage.data(), used); }

  private:
    std::vector<char> storage;
    std::size_t used = 0;
};

// The floor over plain TCP, blocking calls only: socket, connect, one send of the request,
// recv until it returns 0, close. Nothing else (no socket options, no parsing). The bytes
// land in a buffer that keeps its capacity between exchanges.
class RawSocketClient {
  public:
    explicit RawSocketClient(int port) : port(port) {}
    // The number of bytes received, or -1 on any failure.
    long long exchange(const std::string& request);
    // The same calls, the bytes appended to a fresh string (what a client that hands the
    // reply on as a string pays at the least); its size, or -1.
    long long exchangeIntoString(const std::string& request, std::string& out);
    std::string_view received() const { return buffer.view(); }

  private:
    int port;
    ReceiveBuffer buffer;
};

// The floor over TLS: one client context made once (trusted roots loaded once, peer
// verification); every exchange a new blocking connection with a verified chain and host
// (127.0.0.1), one write, read until the server closes. With resume, each handshake offers
// the previous exchange's session (SSL_set_session), and a connection that ended cleanly
// (the server's close alert) is shut down before it is freed, so its session stays
// resumable; without, every handshake is a full one.
class RawTlsClient {
  public:
    // Throws std::runtime_error when the context cannot be made.
    RawTlsClient(int port, bool resume);
    ~RawTlsClient();
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;
    long long exchange(const std::string& request);
    std::string_view received() const { return buffer.view(); }

  private:
    int port;
    bool resume;
    SSL_CTX* ctx = nullptr;
    SSL_SESSION* previous = nullptr;
    ReceiveBuffer buffer;
};

// The floor on one kept connection: a blocking connection (plain, or TLS with one client
// context, peer and host verified as RawTlsClient does) made at the first exchange and kept;
// each exchange writes the request once and reads the reply by its Content-Length (the head
// up to the blank line, then the body), into a buffer that keeps its capacity. Any failure,
// or a byte beyond the reply, closes the connection; the next exchange opens a new one.
class RawKeptClient {
  public:
    // Throws std::runtime_error when the TLS context cannot be made.
    RawKeptClient(int port, bool tls);
    ~RawKeptClient();
    RawKeptClient(const RawKeptClient&) = delete;
    RawKeptClient& operator=(const RawKeptClient&) = delete;
    // The number of bytes of the reply, or -1 on any failure.
    long long exchange(const std::string& request);
    std::string_view received() const { return buffer.view(); }
    // Connections opened so far.
    int connections() const { return opened; }

  private:
    bool open();
    void drop();
    // One read into the buffer's tail: bytes read, 0 at the end, -1 on a failure.
    long long readSome();

    int port;
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int opened = 0;
    ReceiveBuffer buffer;
};

// libcurl's easy interface, one handle for all exchanges of a case. Without reuse it is
// forced to make a new connection for each (and sends "Connection: close"); with reuse it
// keeps its connection as it does by default. Over https it keeps its defaults: CA store
// cache and TLS session cache live in the handle between transfers.
class CurlClient {
  public:
    // url: the service address. caBundle: the trusted roots, for https. Throws
    // std::runtime_error when the handle cannot be made.
    CurlClient(const std::string& url, const std::string& caBundle, bool reuse = false);
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;
    // POSTs body; the response body's size, or -1 when the transfer failed or the status
    // was not 200.
    long long post(const std::string& body);
    const std::string& received() const { return buffer; }
    // Connections the handle opened so far.
    long connections() const { return opened; }

  private:
    static size_t onData(char* data, size_t size, size_t count, void* self);

    CURL* handle = nullptr;
    long opened = 0;
    curl_slist* headers = nullptr;
    std::string buffer;
};

}  // namespace plxbench
