// SPDX-License-Identifier: MIT
#include "WebFront.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <cstring>
#include <exception>

#include "Exposition.h"

namespace ravelto {
namespace {

// The web server's callbacks take no context of ours: the landing page and the
// server's last complaint live here, written before the server starts.
std::string LandingPage;
std::string LastServerMessage;
// The metrics are rendered by the hook rather than by prometheus-cpp's
// handler, whose numbers carry float noise (le="8.000000000000001e-05").
std::string TelemetryPath;
std::function<void(std::string& Into)> Render;

int ServeLandingPage(mg_connection* Connection) {
    const mg_request_info* Request = mg_get_request_info(Connection);
    if (Request == nullptr || Request->local_uri == nullptr) return 0;
    if (Render && TelemetryPath == Request->local_uri) {
        std::string Body;
        Render(Body);
        mg_send_http_ok(Connection, "text/plain; version=0.0.4; charset=utf-8",
                        static_cast<long long>(Body.size()));
        mg_write(Connection, Body.data(), Body.size());
        return 200;
    }
    if (std::strcmp(Request->local_uri, "/") != 0) return 0;  // everything else is the exporter's
    mg_send_http_ok(Connection, "text/html; charset=utf-8",
                    static_cast<long long>(LandingPage.size()));
    mg_write(Connection, LandingPage.data(), LandingPage.size());
    return 200;
}

int KeepServerMessage(const mg_connection*, const char* Message) {
    // Said once, in our own words, instead of the server's own print; the
    // first says why, the later ones only that it gave up.
    if (Message != nullptr && LastServerMessage.empty()) LastServerMessage = Message;
    return 1;
}

// Sets up the exporter's HTTP server from its options and hooks, and makes the function that
// renders a registry as metrics text. Open builds the landing page, passes the hooks on as
// handlers, and starts the server only once it listens. Addresses and Tls ask that server, and
// answer with nothing and false while there is none.
std::string HtmlEscaped(const std::string& Text) {
    std::string Escaped;
    for (const char C : Text) {
        switch (C) {
            // Each input character is replaced once, so the ampersand of an added entity is not
            // escaped again.
            case '&':
                Escaped += "&amp;";
                break;
            case '<':
                Escaped += "&lt;";
                break;
            case '>':
                Escaped += "&gt;";
                break;
            case '"':
                Escaped += "&quot;";
                break;
            default:
                Escaped += C;
        }
    }
    return Escaped;
}

}  // namespace

std::function<void(std::string& Into)> RenderOf(std::shared_ptr<prometheus::Collectable> Registry) {
    return [Registry](std::string& Into) {
        Into.clear();
        AppendExposition(Into, Registry->Collect());
    };
}

TWebFront::TWebFront(const TExporterOptions& Options, TWebHooks Hooks)
    : FOptions(Options), FHooks(std::move(Hooks)) {}

TWebFront::~TWebFront() {
    FExposer.reset();
    Render = nullptr;
}

bool TWebFront::Open(std::string& Error) {
    LandingPage =
        "<!DOCTYPE html>\n<html><head><title>Ravelto exporter</title></head><body>\n"
        "<h1>Ravelto exporter</h1>\n<p>UDP round trips to this host's targets.</p>\n"
        "<p><a href=\"" +
        HtmlEscaped(FOptions.TelemetryPath) +
        "\">Metrics</a></p>\n"
        "</body></html>\n";
    LastServerMessage.clear();
    TelemetryPath = FOptions.TelemetryPath;
    Render = FHooks.Render;
    CivetCallbacks Callbacks;
    Callbacks.begin_request = ServeLandingPage;
    Callbacks.log_message = KeepServerMessage;
    const std::string Ports = FOptions.ListenHost.empty()
                                  ? std::to_string(FOptions.ListenPort)
                                  : FOptions.ListenHost + ":" + std::to_string(FOptions.ListenPort);
    try {
        FExposer = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports", Ports, "num_threads", "2"}, &Callbacks);
        FExposer->RegisterCollectable(FHooks.Registry, FOptions.TelemetryPath);
    } catch (const std::exception& E) {
        Error = "cannot listen on " + FOptions.ListenAddress + ": " +
                (LastServerMessage.empty() ? E.what() : LastServerMessage);
        FExposer.reset();
        return false;
    }
    return true;
}

}  // namespace ravelto
