// SPDX-License-Identifier: MIT
#include "WebFront.h"

#include <prometheus/collectable.h>

#include "HttpServer.h"
#include "Page.h"
#include "exporter/metrics/Exposition.h"

namespace ravelto {
std::function<void(std::string& Into)> RenderOf(std::shared_ptr<prometheus::Collectable> Registry) {
    return [Registry](std::string& Into) {
        Into.clear();  // keeps the capacity of the last scrape
        AppendExposition(Into, Registry->Collect());
    };
}

TWebFront::TWebFront(const TExporterOptions& Options, TWebHooks Hooks)
    : FOptions(Options), FHooks(std::move(Hooks)) {}

TWebFront::~TWebFront() = default;

bool TWebFront::Open(std::string& Error) {
    THttpServerOptions Server;
    Server.Listen = FOptions.Listen;
    Server.SystemdSocket = FOptions.SystemdSocket;
    Server.TelemetryPath = FOptions.TelemetryPath;
    Server.Config = FOptions.WebConfig;
    Server.EnableLifecycle = FOptions.EnableLifecycle;
    Server.LandingPage =
        "<!DOCTYPE html>\n<html><head><title>Ravelto exporter</title></head><body>\n"
        "<h1>Ravelto exporter</h1>\n<p>UDP round trips to this host's targets.</p>\n"
        "<p><a href=\"" +
        HtmlEscaped(FOptions.TelemetryPath) +
        "\">Metrics</a></p>\n"
        "</body></html>\n";
    TWebHandlers Handlers;
    Handlers.Metrics = FHooks.Render;
    Handlers.MetricsPieces = FHooks.Pieces;
    Handlers.Reload = FHooks.Reload;
    Handlers.Healthy = FHooks.Healthy;
    Handlers.Ready = FHooks.Ready;
    Handlers.Page = FHooks.Page;
    FServer = std::make_unique<THttpServer>(std::move(Server), std::move(Handlers));
    if (!FServer->Open(Error)) {
        FServer.reset();
        return false;
    }
    FServer->Start();
    return true;
}

std::vector<std::string> TWebFront::Addresses() const {
    return FServer ? FServer->Addresses() : std::vector<std::string>();
}

bool TWebFront::Tls() const {
    return FServer && FServer->Tls();
}

}  // namespace ravelto
