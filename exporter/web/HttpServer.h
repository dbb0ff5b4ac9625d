// SPDX-License-Identifier: MIT
// The server under the exporter's web front (WebFront says what is served):
// one event loop serving every listen address, plain or TLS, with basic auth,
// a worker thread for what takes time (the exposition, a reload) and one for
// password hashes. It knows nothing of targets: it is given what to serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "WebConfig.h"

namespace ravelto {

// [HOST]:PORT as the exporters take it: "0.0.0.0:P", "[::1]:P", "[::]:P" (both
// families), ":P" (every interface, both families where the host has IPv6).
struct TListenAddress {
    std::string Host;  // an address literal without brackets; empty: every interface
    uint16_t Port = 0;
};
std::optional<TListenAddress> ParseListenAddress(const std::string& Text, std::string& Error);

struct TWebHandlers {
    // Writes the exposition into Body, which comes cleared with the capacity
    // of an earlier one. Run on the worker thread, one at a time.
    std::function<void(std::string& Body)> Metrics;
    // Instead of Metrics where set: the exposition in pieces, in the format
    // asked for (protobuf or text). Next appends a piece to Out and says
    // whether more follow; each call runs on the worker thread, one at a time.
    struct TPieces {
        std::string ContentType;
        std::function<bool(std::string& Out)> Next;
    };
    std::function<TPieces(bool Protobuf)> MetricsPieces;
    // Empty: always. Asked on the event loop: cheap.
    std::function<bool()> Healthy;
    std::function<bool()> Ready;
    // The page at / and /target: HTML for the path and the query (after the
    // '?'), with its status. Empty: / is the landing page. Run on the worker thread.
    std::function<std::string(const std::string& Path, const std::string& Query, int& Status)> Page;
    // POST /-/reload with lifecycle on: asked on the event loop, it returns at
    // once and calls Done when the reload is over (on any thread), false with
    // a reason when it was not taken.
    using TReloadDone = std::function<void(bool Taken, const std::string& Error)>;
    std::function<void(TReloadDone Done)> Reload;
};

struct THttpServerOptions {
    std::vector<TListenAddress> Listen;
    bool SystemdSocket = false;  // the sockets systemd passed, instead of Listen
    std::string TelemetryPath = "/metrics";
    std::string LandingPage;  // HTML served at /
    TWebConfig Config;
    bool EnableLifecycle = false;
    // From a connection's first byte of a request (or its start) to the whole request read.
    std::chrono::milliseconds RequestTimeout{5000};
    // Between requests on a kept-alive connection.
    std::chrono::milliseconds IdleTimeout{60000};
    // Writing one response; a scrape of many targets is large.
    std::chrono::milliseconds WriteTimeout{60000};
    // At this many, a new connection closes the oldest idle one, else the
    // oldest still sending its request; when every one is being answered, the
    // new one is closed.
    size_t MaxConnections = 64;
};

class THttpServer {
  public:
    THttpServer(THttpServerOptions Options, TWebHandlers Handlers);
    ~THttpServer();
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Loads the certificates and binds (or takes) the sockets; nothing served
    // yet. False with one line in Error.
    bool Open(std::string& Error);
    void Start();
    void Stop();
    // Where it listens, "127.0.0.1:8080" or "[::1]:8080", once open.
    std::vector<std::string> Addresses() const;
    std::vector<uint16_t> Ports() const;
    bool Tls() const;

  private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace ravelto
